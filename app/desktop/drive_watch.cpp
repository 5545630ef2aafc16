/*
 * Runs the library's drive watcher on the calling thread; without a library it returns at once.
 */
#include "app/desktop/drive_watch.h"

#include "app/state.h"
#include "vt-library/drive_watcher.h"

namespace vt::app {

void drive_watch_thread(const AppHandle& app) {
  if (app.state && app.state->library) library::drive_watch_thread(app.state->library);
}

}  // namespace vt::app
