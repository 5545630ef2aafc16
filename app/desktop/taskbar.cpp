/*
 * Once a second a thread reads the recorder, the playback state and the library scan and reduces
 * them to one small value. Only when that differs from the value last handed on does it go to the
 * window's event-loop thread, which sets the badge and the progress bar. The last value sits
 * behind a mutex in the shared state; the scan's start time belongs to the ticker and decides
 * whether the end of a scan is worth a notice.
 */
#include "app/desktop/taskbar.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "app/desktop/main_window.h"
#include "app/setup.h"
#include "app/state.h"
#include "os/taskbar.h"
#include "vt-audio/recorder/recorder.h"
#include "vt-library/scan.h"

namespace vt::app {
namespace {

constexpr auto kTick = std::chrono::seconds(1);
constexpr auto kLongScan = std::chrono::seconds(20);

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

// Made once per run; none for the rest of it when it cannot be made.
const std::optional<std::vector<uint8_t>>& recording_icon() {
  static const std::optional<std::vector<uint8_t>> icon = os::TaskbarList::make_icon(recording_overlay_image());
  return icon;
}

}  // namespace

std::vector<uint8_t> recording_overlay_image() {
  std::vector<uint8_t> out;
  // 40 header bytes, 16 x 16 pixels of 4 bytes (1,024) and the mask (64) make 1,128.
  out.reserve(1128);
  put_u32(out, 40);  // header size
  put_u32(out, 16);  // width
  put_u32(out, 32);  // height: the image and the mask stacked
  out.push_back(1);  // planes
  out.push_back(0);
  out.push_back(32);  // bits per pixel
  out.push_back(0);
  for (int i = 0; i < 6; ++i) put_u32(out, 0);  // uncompressed, sizes, resolutions, colours
  for (int row = 15; row >= 0; --row) {
    for (int x = 0; x < 16; ++x) {
      // The centre lies between pixels 7 and 8. In row 7, x = 2 is about 5.5 away and red, x = 1
      // about 6.5 and in the white ring; the corner, about 10.6 away, is transparent. The bytes
      // run blue, green, red, alpha.
      double d = std::hypot(x - 7.5, row - 7.5);
      if (d <= 6) {
        out.insert(out.end(), {42, 42, 224, 255});
      } else if (d <= 7.5) {
        out.insert(out.end(), {255, 255, 255, 255});
      } else {
        out.insert(out.end(), {0, 0, 0, 0});
      }
    }
  }
  // One bit per pixel, each row of 16 bits padded to 4 bytes.
  out.insert(out.end(), 16 * 4, 0);  // the mask
  return out;
}

void set_taskbar_overlay(const TaskbarShown& job) {
  auto list = os::TaskbarList::open(kDesktopFile);
  if (!list) return;
  if (job.recording && recording_icon()) {
    list->set_overlay(recording_icon(), std::string("Recording"));
  } else {
    list->set_overlay(std::nullopt, std::nullopt);
  }
  if (!job.progress) {
    list->set_progress_state(os::kTaskbarNoProgress);
  } else if (job.paused || job.progress->first != 0) {
    list->set_progress_state(job.paused ? os::kTaskbarPaused : os::kTaskbarNormal);
    // Done is capped at the total, so the bar cannot pass its end.
    list->set_progress_value(std::min(job.progress->first, job.progress->second), job.progress->second);
  } else {
    list->set_progress_state(os::kTaskbarIndeterminate);
  }
}

void TaskbarTicker::tick() {
  if (!app_.state) return;
  AppState& state = *app_.state;
  TaskbarShown next;
  std::string recorder = state.audio.state ? audio::recorder_status_snapshot(state.audio).state : "idle";
  next.recording = recorder == "recording" || recorder == "paused" || state.playback.get().recording;

  library::ScanSnapshot scan;
  scan.state = "idle";
  if (state.library) scan = library::scan_status_snapshot(state.library->scan_state());
  const bool paused = scan.state == "paused";
  if (scan.state == "listing" || scan.state == "reading" || paused) {
    if (!scan_start_) scan_start_ = clock_.now();
    // Before a file is found this gives 0 of 1, which shows as the indeterminate bar unless the
    // scan is paused.
    next.progress = std::make_pair(scan.processed, std::max<uint64_t>(scan.files_found, 1));
    next.paused = paused;
  } else {
    // The start time is set only if an earlier tick saw the scan active, and is reset below, so a
    // finished scan is announced at most once.
    if (scan_start_ && scan.state == "done") {
      auto now = clock_.now();
      // Time spent paused counts too, as the start is kept through a pause.
      auto took = *scan_start_ > now ? os::WaitClock::duration::zero() : now - *scan_start_;
      if (took > kLongScan)
        notices_.notify_in_background("Music library ready", "Scanning finished: " + std::to_string(scan.added) +
                                                                 " songs added, " + std::to_string(scan.updated) +
                                                                 " updated.");
    }
    scan_start_.reset();
  }

  std::lock_guard lock(state.taskbar.mu);
  if (state.taskbar.shown == next) return;
  state.taskbar.shown = next;
  // Stored as shown even when it can't be: the taskbar catches up at the next change.
  if (!app_.shell || !get_webview_window(app_, kMainWindowLabel)) return;
  (void)app_.shell->run_on_main_thread([next] { set_taskbar_overlay(next); });
}

void taskbar_thread(const AppHandle& app, const os::WaitClock& clock) {
  TaskbarTicker ticker(app, program_relay_targets(app, get_webview_window(app, kMainWindowLabel)), clock);
  for (;;) {
    clock.sleep_for(kTick);
    ticker.tick();
  }
}

}  // namespace vt::app
