// What the program remembers of the library window across runs: the record
// `LibWinState` in "library-window.json" of the data folder, the newest record
// the window's moves left for the state loop to write (`LibWinRuntime`), the
// status the library-window routes answer, and the rule that places the
// window. Geometry is in physical pixels on the virtual desktop.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/app_handle.h"
#include "os/shell.h"
#include "os/wait_clock.h"

namespace vt::app {

inline constexpr const char* kLibWinStateFile = "library-window.json";
inline constexpr const char* kLibraryWindowLabel = "library";

struct LibWinState {
  bool undocked = false;
  std::optional<int32_t> x;  // the outer frame's top-left corner
  std::optional<int32_t> y;
  std::optional<uint32_t> width;  // the client area
  std::optional<uint32_t> height;
  bool maximized = false;
  std::optional<std::string> monitor;  // recorded and reported, never used to place
  bool opening = false;  // an undock under way; still set at a start, it never finished
  bool operator==(const LibWinState&) const = default;
};

// Where the library window goes: its outer corner and its client size.
struct LibWinRect {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const LibWinRect&) const = default;
};

// One per process, registered at set-up. Lock order: `pending_mu` before
// `file_mu` when both are held.
struct LibWinRuntime {
  std::mutex pending_mu;
  std::optional<LibWinState> pending;  // recorded by the window's moves, not yet written
  std::mutex file_mu;                  // every write of "library-window.json"
  // A window built by the prepare route that no window.open has taken yet.
  std::atomic<bool> prepared{false};
  // The window was shown since it was last built.
  std::atomic<bool> shown{false};
  // The pauses and watchdogs of the library window run on this clock.
  const os::WaitClock* clock = &os::steady_wait_clock();
};

// The runtime set-up registered; asking before that ends the process.
LibWinRuntime& libwin_runtime(const AppHandle& app);

// The pending record taken out, leaving none.
std::optional<LibWinState> take_pending_libwin_state(LibWinRuntime& runtime);
// Takes the pending record out and, when there was one, writes it while
// still holding the lock, so no older record can be written after it.
void save_pending_libwin_state(const AppHandle& app);

// The record of the file: the defaults when it is missing, unreadable or
// not a valid record (unknown keys are skipped, a repeated one is not).
LibWinState load_libwin_state(const AppHandle& app);
// Replaces the file whole (a new file renamed over the old, so a failed
// write leaves the previous record); a failure is dropped.
void save_libwin_state(const AppHandle& app, const LibWinState& state);
std::optional<LibWinState> parse_libwin_state(std::string_view bytes);
// The file's text: pretty, two-space indent, the keys in declared order, no
// line feed after the closing brace.
std::string libwin_state_text(const LibWinState& state);

// The eight keys with nulls for absent values.
nlohmann::json libwin_state_json(const LibWinState& state);
// {"open": a "library" window exists (shown or still hidden), "state": the file's record}.
nlohmann::json libwin_status_json(const AppHandle& app);

// The saved rectangle when it is big enough and its top strip shows on a
// work area; else 62 % x 70 % of the work area of the main window's monitor
// (the primary one when that cannot be had), centred; else 80, 80, 1200 x 760.
LibWinRect libwin_placement(const AppHandle& app, const LibWinState& state);

// Whether the strip along a window's top edge, `strip_height` high, overlaps
// some monitor's work area by at least 120 pixels across and 30 down.
bool top_strip_on_a_work_area(const std::vector<os::Monitor>& monitors, int32_t x, int32_t y, uint32_t width,
                              uint32_t strip_height);

}  // namespace vt::app
