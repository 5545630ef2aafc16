// vt-serve --port N [--data DIR]: the program's router over loopback HTTP, so
// page tests in Chromium run against the real routes. Chromium reaches it as
// http://vantztolve.localhost/ with
//   --host-resolver-rules="MAP vantztolve.localhost 127.0.0.1:N".
// Builds the real application state from the data folder and runs until
// SIGINT or SIGTERM, then closes the session marker like the program does.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/assets/asset_table.h"
#include "app/libwin/libwin_state.h"
#include "app/runtime.h"
#include "app/store/session.h"
#include "app/setup.h"
#include "tools/vt-serve/http_server.h"

int main(int argc, char** argv) {
  long port = -1;
  std::string data_dir;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      char* end = nullptr;
      port = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || port < 0 || port > 65535) port = -1;
    } else if (arg == "--data" && i + 1 < argc) {
      data_dir = argv[++i];
    } else {
      port = -1;
      break;
    }
  }
  if (port < 0) {
    std::fprintf(stderr, "usage: vt-serve --port N [--data DIR]   (N = 0 picks a free port)\n");
    return 2;
  }

  // Block the stop signals before any thread starts, so every thread inherits
  // the mask and sigwait below receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::filesystem::path folder = data_dir.empty() ? vt::app::data_folder_path() : std::filesystem::path(data_dir);
  auto state = vt::app::build_app_state(folder);
  if (!state) {
    std::fprintf(stderr, "vt-serve: %s\n", state.error_text().c_str());
    return 1;
  }
  std::shared_ptr<vt::app::AppState> shared(std::move(*state));

  vt::app::Runtime runtime;
  vt::app::AppHandle app{shared, &vt::app::embedded_asset_table(), &runtime};
  // No desktop, so never a library window; its routes answer as without one.
  static vt::app::LibWinRuntime libwin;
  app.libwin = &libwin;
  auto server = vt::serve::HttpServer::start(app, uint16_t(port));
  if (!server) {
    std::fprintf(stderr, "vt-serve: %s\n", server.error_text().c_str());
    vt::app::on_run_event(shared.get(), vt::app::RunEvent::exit);
    return 1;
  }
  std::printf("listening on 127.0.0.1:%u\n", unsigned((*server)->port()));
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  (*server)->stop();
  vt::app::on_run_event(shared.get(), vt::app::RunEvent::exit);
  return 0;
}
