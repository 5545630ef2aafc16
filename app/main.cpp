// Process entry. The desktop window is not built yet, so the program runs its
// set-up without one: it builds the application state from the data folder,
// then waits for SIGINT or SIGTERM and runs the exit step.
#include <signal.h>

#include <cstdio>

#include "app/session.h"
#include "app/setup.h"
#include "app/version.h"
#include "os/thread.h"

int main() {
  vt::os::set_current_thread_name("main");

  // Block the stop signals before any thread starts, so they all inherit the
  // mask and the signals reach the sigwait below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto data_dir = vt::app::data_folder_path();
  auto state = vt::app::build_app_state(data_dir);
  if (!state) {
    std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n", state.error_text().c_str());
    return 101;
  }

  std::printf("Vantz Tolve DJ %s is running without a window (the desktop window is not built yet).\n",
              std::string(vt::app::kAppVersion).c_str());
  std::printf("Data folder: %s\nPress Ctrl+C to quit.\n", data_dir.c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  vt::app::on_run_event(state->get(), vt::app::RunEvent::exit);
  return 0;
}
