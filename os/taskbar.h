// The taskbar button's overlay badge and progress bar. Linux desktops share
// no such thing, so this layer keeps an ordered record of what was asked
// (the program's way of showing it) and shows nothing; tests read the record
// and can make the taskbar list or the icon fail.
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

// One taskbar list per job, as the taskbar wants; fails when the list can't be had.
class TaskbarList {
 public:
  static Result<TaskbarList> open();
  // An icon made from its 1,128-byte image; none when it cannot be made.
  static std::optional<std::vector<uint8_t>> make_icon(const std::vector<uint8_t>& image);
  void set_overlay(const std::optional<std::vector<uint8_t>>& icon, const std::optional<std::string>& description);
  void set_progress_state(int state);
  void set_progress_value(uint64_t completed, uint64_t total);
};

std::vector<TaskbarCall> taskbar_record();
void fail_taskbar_list(bool fail);
void fail_taskbar_icon(bool fail);

}  // namespace vt::os
