#include "os/thread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <memory>

namespace vt::os {
namespace {

thread_local std::string t_name;

struct Start {
  std::string name;
  std::function<void()> body;
};

void* thread_main(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  if (!start->name.empty()) set_current_thread_name(start->name);
  start->body();
  return nullptr;
}

Result<pthread_t> create(ThreadOptions options, std::function<void()> body, bool detached) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, options.stack_size);
  if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* start = new Start{std::move(options.name), std::move(body)};
  pthread_t id{};
  int rc = pthread_create(&id, &attr, thread_main, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    return Error{std::strerror(rc)};
  }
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
  char kernel[16] = {};
  std::strncpy(kernel, name.c_str(), 15);
  pthread_setname_np(pthread_self(), kernel);
}

const std::string& current_thread_name() { return t_name; }

bool try_realtime_priority() {
  sched_param p{};
  p.sched_priority = 10;
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0;
}

void raise_thread_share() { (void)setpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)), -11); }

void lower_to_background_priority() {
  (void)setpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)), 19);
  // ioprio_set(IOPRIO_WHO_PROCESS, 0, IOPRIO_CLASS_IDLE): no glibc wrapper.
  constexpr int kWhoProcess = 1, kClassIdle = 3, kClassShift = 13;
  (void)syscall(SYS_ioprio_set, kWhoProcess, 0, kClassIdle << kClassShift);
}

}  // namespace vt::os
