/*
 * Looks at intervals for a change of the monitors and then checks that enough of the window's top
 * strip lies on a work area to be grabbed; if not, the window is centred. The loop waits first,
 * then repeats passes on one object, which remembers the last layout, until the monitors cannot be
 * listed.
 */
#include "app/desktop/window_rescue.h"

#include <algorithm>
#include <chrono>

namespace vt::app {
namespace {

constexpr auto kFirstPass = std::chrono::milliseconds(700);
constexpr auto kBetweenPasses = std::chrono::seconds(3);
constexpr uint32_t kStripHeight = 40;
constexpr int64_t kReachAcross = 120;
constexpr int64_t kReachDown = 30;

bool strip_reachable(const std::vector<os::Monitor>& monitors, os::PhysicalPosition at, os::PhysicalSize size) {
  const int64_t left = at.x, top = at.y, right = left + size.width, bottom = top + std::min(size.height, kStripHeight);
  for (const os::Monitor& m : monitors) {
    const int64_t wl = m.work_position.x, wt = m.work_position.y;
    int64_t across = std::min(right, wl + m.work_size.width) - std::max(left, wl);
    int64_t down = std::min(bottom, wt + m.work_size.height) - std::max(top, wt);
    // Both overlaps must be large enough on the same monitor; a negative one means no contact. A
    // window starting at x = 1850 on a work area ending at 1920 has 70 across, under 120, and
    // fails there.
    if (across >= kReachAcross && down >= kReachDown) return true;
  }
  return false;
}

}  // namespace

bool WindowRescue::pass() {
  auto listed = shell_.monitors();
  if (!listed) return false;
  std::vector<Area> layout;
  for (const os::Monitor& m : *listed) layout.push_back({m.position.x, m.position.y, m.size.width, m.size.height});
  // The first pass has no earlier layout, so it goes on to look at the window.
  if (layout_ && *layout_ == layout) return true;
  layout_ = std::move(layout);

  // A minimised, maximised or full-screen window is not in the way; a failed question counts as no.
  if (window_->is_minimized().value_or(false) || window_->is_maximized().value_or(false) ||
      window_->is_fullscreen().value_or(false))
    return true;
  auto monitors = shell_.monitors();
  if (!monitors) return true;
  auto position = window_->outer_position();
  if (!position) return true;
  auto size = window_->outer_size();
  if (!size) return true;
  if (!strip_reachable(*monitors, *position, *size)) window_->center();
  return true;
}

void window_rescue_watch(os::Shell& shell, std::shared_ptr<os::Window> main, const os::WaitClock& clock) {
  WindowRescue rescue(shell, std::move(main));
  clock.sleep_for(kFirstPass);
  while (rescue.pass()) clock.sleep_for(kBetweenPasses);
}

}  // namespace vt::app
