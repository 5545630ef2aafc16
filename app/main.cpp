// Process entry: prepares the main thread (its name, and an alternate signal
// stack so a stack overflow can still be reported) and runs the application.
//
//   vantz-tolve-dj                      the desktop window
//   vantz-tolve-dj --headless --port N  no window: the scheme on 127.0.0.1:N and
//                                       web messages over a loopback WebSocket
//   vantz-tolve-dj --automation         the window may be driven by WebKit's
//                                       WebDriver (with WEBKIT_INSPECTOR_SERVER)
#include <signal.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "app/app_run.h"
#include "os/thread.h"

namespace {

constexpr size_t kSignalStackBytes = 64 * 1024;
uintptr_t g_stack_low = 0;  // lowest address of the main thread's stack
long g_main_tid = 0;

void write_text(const char* s) {
  ssize_t n = ::write(2, s, std::strlen(s));
  (void)n;
}

// On the alternate stack: a fault just below the stack is an overflow. The
// handler then restores the default action and returns, so the fault repeats
// and the system ends the process as for any crash.
void on_fault(int sig, siginfo_t* info, void*) {
  auto addr = reinterpret_cast<uintptr_t>(info->si_addr);
  long tid = syscall(SYS_gettid);
  if (g_stack_low != 0 && tid == g_main_tid && addr < g_stack_low + 4096 && addr + (1 << 20) > g_stack_low) {
    char line[96];
    std::snprintf(line, sizeof line, "\nthread 'main' (%ld) has overflowed its stack\n", tid);
    write_text(line);
  }
  signal(sig, SIG_DFL);
}

void install_overflow_handler() {
  static std::vector<char> alt(kSignalStackBytes);
  stack_t ss{};
  ss.ss_sp = alt.data();
  ss.ss_size = alt.size();
  sigaltstack(&ss, nullptr);
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* low = nullptr;
    size_t size = 0;
    pthread_attr_getstack(&attr, &low, &size);
    g_stack_low = reinterpret_cast<uintptr_t>(low);
    pthread_attr_destroy(&attr);
  }
  g_main_tid = syscall(SYS_gettid);
  struct sigaction sa{};
  sa.sa_sigaction = on_fault;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGSEGV, &sa, nullptr);
  sigaction(SIGBUS, &sa, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  install_overflow_handler();
  vt::os::set_current_thread_name("main");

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
