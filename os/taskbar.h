// The taskbar button's overlay badge and progress bar, as the program asks
// for them. Linux docks and task managers (KDE Plasma, Ubuntu's dock and
// others) follow the launcher entry of the program's desktop file instead:
// each call is sent there as a com.canonical.Unity.LauncherEntry "Update"
// signal on the session bus (progress and progress-visible for the bar, a
// count of 1 with count-visible for the badge, which has no picture there).
// The layer also keeps an ordered record of what was asked, which tests read,
// and tests can make the taskbar list or the icon fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "os/result.h"

namespace vt::os {

// The progress states as the taskbar names them.
inline constexpr int kTaskbarNoProgress = 0;
inline constexpr int kTaskbarIndeterminate = 1;
inline constexpr int kTaskbarNormal = 2;
inline constexpr int kTaskbarPaused = 8;

struct TaskbarCall {
  enum class Kind { overlay, progress_state, progress_value };
  Kind kind = Kind::overlay;
  std::optional<std::vector<uint8_t>> icon;  // overlay: none removes the badge
  std::optional<std::string> description;    // overlay
  int state = 0;                             // progress_state
  uint64_t completed = 0, total = 0;         // progress_value
};

// One taskbar list per job, as the taskbar wants; fails when the list can't
// be had. `desktop_file` names the launcher entry ("com.vantztolve.dj.desktop").
class TaskbarList {
 public:
  static Result<TaskbarList> open(std::string desktop_file);
  // An icon made from its 1,128-byte image; none when it cannot be made.
  static std::optional<std::vector<uint8_t>> make_icon(const std::vector<uint8_t>& image);
  void set_overlay(const std::optional<std::vector<uint8_t>>& icon, const std::optional<std::string>& description);
  void set_progress_state(int state);
  void set_progress_value(uint64_t completed, uint64_t total);

 private:
  explicit TaskbarList(std::string app_uri) : app_uri_(std::move(app_uri)) {}
  std::string app_uri_;  // "application://" and the desktop file
};

std::vector<TaskbarCall> taskbar_record();
void fail_taskbar_list(bool fail);
void fail_taskbar_icon(bool fail);

}  // namespace vt::os
