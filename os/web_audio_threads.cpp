#include "os/web_audio_threads.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "os/thread.h"

namespace vt::os {
namespace {

// The kernel's name of WebKit's web process (15 bytes of "WebKitWebProcess").
constexpr std::string_view kWebProcess = "WebKitWebProces";
// The same real-time priority WebKit gives its worklet thread: the blocks it
// renders pass through these threads in turn. The program's own audio thread
// stays above both.
constexpr int kPriority = 5;
constexpr int kNice = -11;
// A sandboxed web process is the grandchild of a helper (bwrap).
constexpr int kDepth = 3;

std::string first_line(const std::string& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string task_dir(int pid) { return "/proc/" + std::to_string(pid) + "/task/"; }

// The thread ids of `pid`; threads come and go while it reads, which only
// shortens the list.
std::vector<int> threads_of(int pid) {
  std::vector<int> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(task_dir(pid), ec), end; !ec && it != end; it.increment(ec))
    if (int tid = std::atoi(it->path().filename().c_str()); tid > 0) out.push_back(tid);
  return out;
}

// The children of every thread of `pid`, from the kernel's own lists.
std::vector<int> children_of(int pid) {
  std::vector<int> out;
  for (int tid : threads_of(pid)) {
    std::istringstream in(first_line(task_dir(pid) + std::to_string(tid) + "/children"));
    for (int child; in >> child;) out.push_back(child);
  }
  return out;
}

void web_processes_under(int pid, int depth, std::vector<int>& out) {
  for (int child : children_of(pid)) {
    if (first_line("/proc/" + std::to_string(child) + "/comm") == kWebProcess) out.push_back(child);
    else if (depth > 1) web_processes_under(child, depth - 1, out);
  }
}

// Real-time where allowed (not inherited by anything it starts), else the
// larger share; a thread already raised, or refused both, is left alone.
void raise(int tid) {
  if (tid <= 0 || sched_getscheduler(tid) != SCHED_OTHER) return;
  sched_param p{};
  p.sched_priority = kPriority;
  if (sched_setscheduler(tid, SCHED_RR | SCHED_RESET_ON_FORK, &p) == 0) return;
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, id_t(tid));
  if (errno == 0 && nice > kNice) (void)setpriority(PRIO_PROCESS, id_t(tid), kNice);
}

// The web process's threads on the audio path, by their kernel names: the
// GStreamer source's task and pad threads for each audio context, the
// PulseAudio client's loop of its sink, and the worklet's thread (the end of
// "WebCore: AudioWorklet"), which WebKit's own promotion does not always reach.
bool on_audio_path(std::string_view name) {
  static constexpr std::array<std::string_view, 4> kNames{"webaudioSrc:src", "webaudioSrcTask", "threaded-ml",
                                                          "e: AudioWorklet"};
  for (auto n : kNames)
    if (name == n) return true;
  return false;
}

void raise_web_audio_threads() {
  std::vector<int> web;
  web_processes_under(int(getpid()), kDepth, web);
  for (int pid : web)
    for (int tid : threads_of(pid))
      if (on_audio_path(first_line(task_dir(pid) + std::to_string(tid) + "/comm"))) raise(tid);
}

}  // namespace

void prepare_web_audio_environment() { (void)setenv("JSC_numberOfGCMarkers", "1", 0); }

void keep_web_audio_threads_raised() {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return;
  (void)spawn_detached({"web-audio-prio"}, [] {
    for (;;) {
      raise_web_audio_threads();
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  });
}

}  // namespace vt::os
