#include "os/thread.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace vt::os {
namespace {

thread_local std::string t_name;

// What the fault handler reads of the faulting thread. Plain data with a
// constant start, so reading it inside the handler runs no initialisation.
struct StackWatch {
  uintptr_t low = 0;  // lowest address of the usable stack; 0: not watched
  char name[64] = {};
};
thread_local constinit StackWatch t_watch;

constexpr size_t kSignalStackBytes = 64 * 1024;
// A fault this far below the stack still counts: one large frame can step
// over the guard page.
constexpr uintptr_t kGuardReach = uintptr_t(1) << 20;

// The thread's alternate signal stack, given back when the thread ends.
struct SignalStack {
  void* mem = nullptr;
  ~SignalStack() {
    if (!mem) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(mem, kSignalStackBytes);
  }
};
thread_local SignalStack t_signal_stack;

std::atomic<bool> g_reporting{false};

void copy_name(const std::string& name) {
  std::strncpy(t_watch.name, name.c_str(), sizeof t_watch.name - 1);
  t_watch.name[sizeof t_watch.name - 1] = '\0';
}

// Gives the calling thread its alternate stack and records where its stack
// ends. A thread that gets neither still runs; its overflow goes unreported.
void watch_current_thread() {
  if (!g_reporting.load(std::memory_order_acquire) || t_signal_stack.mem) return;
  void* mem = mmap(nullptr, kSignalStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mem == MAP_FAILED) return;
  stack_t ss{};
  ss.ss_sp = mem;
  ss.ss_size = kSignalStackBytes;
  if (sigaltstack(&ss, nullptr) != 0) {
    munmap(mem, kSignalStackBytes);
    return;
  }
  t_signal_stack.mem = mem;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* low = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &low, &size) == 0) t_watch.low = reinterpret_cast<uintptr_t>(low);
    pthread_attr_destroy(&attr);
  }
}

void write_text(const char* s, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(2, s, n);
    if (w <= 0) return;
    s += w;
    n -= size_t(w);
  }
}

// On the thread's alternate stack. Only async-signal-safe calls: the line is
// put together by hand. The handler then restores the default action and
// returns, so the fault repeats and the system ends the process.
void on_fault(int sig, siginfo_t* info, void*) {
  const auto addr = reinterpret_cast<uintptr_t>(info->si_addr);
  const uintptr_t low = t_watch.low;
  if (low != 0 && addr < low + 4096 && addr + kGuardReach > low) {
    char line[160];
    size_t n = 0;
    auto put = [&](const char* s) {
      while (*s && n < sizeof line) line[n++] = *s++;
    };
    put("\nthread '");
    put(t_watch.name[0] ? t_watch.name : "<unnamed>");
    put("' (");
    char digits[24];
    size_t d = 0;
    for (unsigned long tid = static_cast<unsigned long>(syscall(SYS_gettid)); d == 0 || tid > 0; tid /= 10)
      digits[d++] = char('0' + tid % 10);
    while (d > 0 && n < sizeof line) line[n++] = digits[--d];
    put(") has overflowed its stack\n");
    write_text(line, n);
  }
  signal(sig, SIG_DFL);
}

struct Start {
  std::string name;
  std::function<void()> body;
};

void* thread_main(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  if (!start->name.empty()) set_current_thread_name(start->name);
  watch_current_thread();
  start->body();
  return nullptr;
}

void set_kernel_name(pthread_t id, const std::string& name) {
  char kernel[16] = {};
  std::strncpy(kernel, name.c_str(), 15);
  pthread_setname_np(id, kernel);
}

Result<pthread_t> create(ThreadOptions options, std::function<void()> body, bool detached) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, options.stack_size);
  std::string name = options.name;
  auto* start = new Start{std::move(options.name), std::move(body)};
  pthread_t id{};
  int rc = pthread_create(&id, &attr, thread_main, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    return Error{std::strerror(rc)};
  }
  // Created joinable so its handle stays valid while it is named from here;
  // the thread names itself too, whichever of the two runs first.
  if (!name.empty()) set_kernel_name(id, name);
  if (detached) pthread_detach(id);
  return id;
}

}  // namespace

Status spawn_detached(ThreadOptions options, std::function<void()> body) {
  auto r = create(std::move(options), std::move(body), true);
  if (!r) return r.error();
  return {};
}

Status run_joined(ThreadOptions options, std::function<void()> body) {
  auto r = create(std::move(options), std::move(body), false);
  if (!r) return r.error();
  pthread_join(*r, nullptr);
  return {};
}

void set_current_thread_name(const std::string& name) {
  t_name = name;
  copy_name(name);
  set_kernel_name(pthread_self(), name);
  watch_current_thread();
}

const std::string& current_thread_name() { return t_name; }

void install_stack_overflow_report() {
  g_reporting.store(true, std::memory_order_release);
  struct sigaction sa{};
  sa.sa_sigaction = on_fault;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGSEGV, &sa, nullptr);
  sigaction(SIGBUS, &sa, nullptr);
  watch_current_thread();
}

bool try_realtime_priority() {
  sched_param p{};
  p.sched_priority = 10;
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0;
}

void raise_thread_share() { (void)setpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)), -11); }

void lower_to_background_priority() {
  const char* wanted = std::getenv(kBackgroundPriorityVariable);
  if (wanted && std::strcmp(wanted, "normal") == 0) return;
  (void)setpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)), 19);
  // ioprio_set(IOPRIO_WHO_PROCESS, 0, IOPRIO_CLASS_IDLE): no glibc wrapper.
  constexpr int kWhoProcess = 1, kClassIdle = 3, kClassShift = 13;
  (void)syscall(SYS_ioprio_set, kWhoProcess, 0, kClassIdle << kClassShift);
}

}  // namespace vt::os
