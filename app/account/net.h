// Whether the web service can be reached right now. One `NetState` per
// process: the connectivity probe, every call to the web service and the
// cloud fetch write it through `set_online`; the forwarding, the update check
// and the cloud fetch read the flag before they use the network.
//
// The probe is not a timer while online: it checks once at start, then sleeps
// until `check_now` is raised. Only while offline does it retry on its own
// rhythm (2, 4, 8, then every 15 s).
//
// Writers: any thread, through `set_online` and the probe's bookkeeping;
// readers: anyone. Flags and counters are atomics; `reason` has its own lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "app/app_handle.h"
#include "app/desktop/system_hooks.h"

namespace vt::app {

struct WebLink;

class NetState {
 public:
  using Clock = std::function<int64_t()>;  // ms since 1970
  // The system clock and the process-wide `net_check_now` signal.
  NetState();
  NetState(Clock now_ms, NotifyOne& check_now);
  // Sets `since` to the start-up time, read when the state is built.
  void set_start_time(int64_t ms) { since_.store(ms); }

  // Writers: the probe, `call_website`, the cloud fetch. True when this call
  // changed the flag; a call that confirms the state changes nothing, not
  // even the reason.
  bool set_online(bool online, std::string reason);

  bool online() const { return online_.load(); }
  int64_t since() const { return since_.load(); }
  uint64_t lost() const { return lost_.load(); }
  uint64_t checks() const { return checks_.load(); }
  int64_t last_check() const { return last_check_.load(); }
  bool checking() const { return checking_.load(); }
  std::string reason() const;

  // The online watch: its version advances with each change of the flag.
  uint64_t watch_version() const { return version_.load(); }
  // Waits until the version passes `seen` or the delay ends; gives the
  // version then. Wakes every waiter.
  uint64_t wait_for_change(uint64_t seen, std::chrono::milliseconds delay);

  // The probe's bookkeeping around a pass.
  void begin_check();
  void end_check();

  int64_t now_ms() const { return now_ms_(); }

  // Raised to make the probe check at once (`net_check_now` in the program).
  NotifyOne& check_now() const { return *check_now_; }

 private:
  Clock now_ms_;
  NotifyOne* check_now_;
  std::atomic<bool> online_{true};
  std::atomic<int64_t> since_;
  std::atomic<uint64_t> lost_{0};
  std::atomic<uint64_t> checks_{0};
  std::atomic<int64_t> last_check_{0};
  std::atomic<bool> checking_{false};
  mutable std::mutex reason_mutex_;
  std::string reason_;
  std::mutex watch_mutex_;
  std::condition_variable watch_cv_;
  std::atomic<uint64_t> version_{0};
};

// The system's last connectivity level as the page names it: 1 "none",
// 2 "local", 3 "internet", 4 "limited", 5 "hidden", any other (0 before the
// first report) "unknown".
const char* connectivity_level_text(uint32_t level);

// {online, since, reason, lost, checks, checking, lastCheck, windows}; `windows`
// is the system's last connectivity level (`connectivity_level`).
nlohmann::json net_status_json(const NetState& net);

// True when `content_type` is visible ASCII and contains "json" (case matters).
bool is_json_content_type(const std::string* content_type);

// The wait between passes: none (wait for a wake-up alone) while online,
// else 2, 4, 8, then 15 s by the count of failed passes in a row.
std::optional<std::chrono::seconds> probe_backoff(bool online, unsigned failures_in_row);

// One probe pass: GET of the connectivity endpoint with only the User-Agent,
// 6 s for the whole exchange; then `lastCheck`, `checking` and `set_online`.
void run_probe_pass(WebLink& link);

// How the probe waits; returns when it should check again. Tests replace it.
using ProbeWait = std::function<void(NotifyOne&, std::optional<std::chrono::seconds>)>;
ProbeWait real_probe_wait();

// The probe task: passes until `stop` is requested (never, in the program).
void probe_connectivity(WebLink& link, std::stop_token stop, const ProbeWait& wait);
// The program's probe task on the shared state; never returns.
void probe_connectivity(const AppHandle& app);

}  // namespace vt::app
