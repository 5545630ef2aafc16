// Named threads. Long-lived threads are detached and live until the process
// exits; the kernel keeps only 15 bytes of a name, the full name stays readable
// through `current_thread_name()`. A thread started here has its name before
// `spawn_detached` returns, so nobody ever sees it under its creator's name.
//
// Stack overflow: once `install_stack_overflow_report` has run, every thread
// started here and every thread that names itself gets an alternate signal
// stack of its own, from which a fault on its stack's guard writes
// "thread '<name>' (<id>) has overflowed its stack" to standard error before
// the system ends the process as for any crash.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "os/result.h"

namespace vt::os {

inline constexpr size_t kDefaultStack = size_t(2) << 20;  // 2 MiB
inline constexpr size_t kLargeStack = size_t(8) << 20;    // 8 MiB

struct ThreadOptions {
  std::string name;  // empty: unnamed
  size_t stack_size = kDefaultStack;
};

// Starts `body` on a new detached thread. Fails with the system's text when
// the thread cannot be created.
Status spawn_detached(ThreadOptions options, std::function<void()> body);

// Runs `body` on a new thread and waits for it (the 8 MiB start-up build).
Status run_joined(ThreadOptions options, std::function<void()> body);

// Names the calling thread (the kernel copy is truncated to 15 bytes).
void set_current_thread_name(const std::string& name);
const std::string& current_thread_name();

// Installs the process's stack-overflow report and watches the calling
// thread; call it first thing on the main thread, before any other thread.
void install_stack_overflow_report();

// Asks for real-time scheduling for the calling thread; false when refused.
bool try_realtime_priority();

// A larger share of the processor for the calling thread (nice -11, where
// the limits allow; failures are ignored), for threads that must wake on
// time but may not take real-time scheduling. It never starves the rest of
// the machine, and threads started from it afterwards inherit it.
void raise_thread_share();

// Background priority for the calling thread: nice and idle I/O class.
// Failures are ignored. With VANTZ_BACKGROUND_PRIORITY=normal the thread
// keeps its priority: tests on a machine whose cores and disk are all busy,
// where a background thread gets next to nothing.
inline constexpr const char* kBackgroundPriorityVariable = "VANTZ_BACKGROUND_PRIORITY";
void lower_to_background_priority();

}  // namespace vt::os
