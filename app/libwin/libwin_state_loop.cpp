#include "app/libwin/libwin_state_loop.h"

#include <algorithm>

#include "app/desktop/main_window.h"
#include "app/libwin/libwin_actions.h"
#include "app/libwin/libwin_log.h"
#include "app/libwin/libwin_state.h"

namespace vt::app {

void libwin_state_thread(const AppHandle& app) {
  for (;;) {
    libwin_runtime(app).clock->sleep_for(kLibWinStatePause);
    libwin_state_pass(app);
  }
}

void libwin_state_pass(const AppHandle& app) {
  save_pending_libwin_state(app);
  auto window = get_webview_window(app, kLibraryWindowLabel);
  if (!window) return;
  // A failed question whether it is minimised or maximised counts as a no.
  if (window->is_minimized().value_or(false)) return;
  if (window->is_maximized().value_or(false)) return;
  auto position = window->outer_position();
  if (!position) return;
  auto size = window->outer_size();
  if (!size) return;
  auto monitors = app.shell->monitors();
  if (!monitors || monitors->empty()) return;
  if (top_strip_on_a_work_area(*monitors, position->x, position->y, size->width, std::min<uint32_t>(size->height, 40)))
    return;
  append_libwin_log(app, "app: off every screen at " + std::to_string(position->x) + "," +
                             std::to_string(position->y) + ": brought back");
  // The default record: the saved geometry is never where a lost window goes.
  LibWinRect target = libwin_placement(app, LibWinState{});
  window->set_position({target.x, target.y});
  window->set_size({target.width, target.height});
  // The move's own events record the new geometry; the next pass writes it.
  libwin_show(app);
  libwin_focus(app);
}

}  // namespace vt::app
