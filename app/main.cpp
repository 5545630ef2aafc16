// Process entry: prepares the process (the allocator's arenas, the
// stack-overflow report, which covers every thread started later, the main
// thread's name and what the web view's processes inherit for their audio)
// and runs the application.
//
//   vantz-tolve-dj                      the desktop window
//   vantz-tolve-dj --headless --port N  no window: the scheme on 127.0.0.1:N and
//                                       web messages over a loopback WebSocket
//   vantz-tolve-dj --automation         the window may be driven by WebKit's
//                                       WebDriver (with WEBKIT_INSPECTOR_SERVER)
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "app/app_run.h"
#include "os/memory.h"
#include "os/thread.h"
#include "os/web_audio_threads.h"

int main(int argc, char** argv) {
  vt::os::cap_allocator_arenas();
  vt::os::install_stack_overflow_report();
  vt::os::set_current_thread_name("main");
  vt::os::prepare_web_audio_environment();

  vt::app::RunOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    options.args.push_back(a);
    if (a == "--headless") {
      options.headless = true;
    } else if (a == "--automation") {
      options.automation = true;
    } else if (a == "--port" && i + 1 < argc) {
      char* end = nullptr;
      long port = std::strtol(argv[i + 1], &end, 10);
      if (*end != '\0' || port < 0 || port > 65535) {
        std::fprintf(stderr, "--port wants a number from 0 to 65535\n");
        return 2;
      }
      options.port = uint16_t(port);
      options.args.push_back(argv[++i]);
    }
  }
  try {
    return vt::app::app_run(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fatal error: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "fatal error\n");
  }
  return 101;
}
