/*
 * Tracks whether the web service can be reached and probes it in a loop. run_probe_pass sends one
 * GET, judges the answer and reports it through set_online, which on a change stamps the time,
 * counts a loss and wakes those in wait_for_change. probe_connectivity repeats such passes and
 * picks the wait between them from the failures in a row.
 */
#include "app/account/net.h"

#include <iterator>

#include "app/http/http_client.h"
#include "app/state.h"
#include "app/account/website.h"
#include "os/clock.h"
#include "os/strict_json.h"

namespace vt::app {

NetState::NetState() : NetState([] { return int64_t(os::unix_ms()); }, net_check_now()) {}

// since_ is read through the member now_ms_, as the parameter has been moved from by then. This
// needs now_ms_ declared before since_ in the class.
NetState::NetState(Clock now_ms, NotifyOne& check_now)
    : now_ms_(std::move(now_ms)), check_now_(&check_now), since_(now_ms_()) {}

bool NetState::set_online(bool online, std::string reason) {
  // The exchange tests and sets in one step, so of several threads reporting the same change just
  // one goes on to count and announce it.
  if (online_.exchange(online) == online) return false;
  since_.store(now_ms_());
  if (!online) lost_.fetch_add(1);
  {
    std::lock_guard lock(reason_mutex_);
    reason_ = std::move(reason);
  }
  {
    // version_ is atomic, yet it is raised under the mutex: otherwise the change could fall
    // between a waiter's test and its sleep, and the notify would be missed.
    std::lock_guard lock(watch_mutex_);
    version_.fetch_add(1);
  }
  watch_cv_.notify_all();
  return true;
}

std::string NetState::reason() const {
  std::lock_guard lock(reason_mutex_);
  return reason_;
}

// Returns at once when the version already differs from `seen`, so a change made between reading
// watch_version and calling this is not lost.
uint64_t NetState::wait_for_change(uint64_t seen, std::chrono::milliseconds delay) {
  std::unique_lock lock(watch_mutex_);
  watch_cv_.wait_for(lock, delay, [&] { return version_.load() != seen; });
  return version_.load();
}

void NetState::begin_check() {
  checking_.store(true);
  checks_.fetch_add(1);
}

void NetState::end_check() {
  // Stored before checking_ is cleared, so whoever sees the pass ended also sees its time.
  last_check_.store(now_ms_());
  checking_.store(false);
}

const char* connectivity_level_text(uint32_t level) {
  static constexpr const char* kLevels[] = {"unknown", "none", "local", "internet", "limited", "hidden"};
  return level < std::size(kLevels) ? kLevels[level] : "unknown";
}

nlohmann::json net_status_json(const NetState& net) {
  nlohmann::json j = nlohmann::json::object();
  j["online"] = net.online();
  j["since"] = net.since();
  j["reason"] = net.reason();
  j["lost"] = net.lost();
  j["checks"] = net.checks();
  j["checking"] = net.checking();
  j["lastCheck"] = net.last_check();
  j["windows"] = connectivity_level_text(connectivity_level());
  return j;
}

bool is_json_content_type(const std::string* content_type) {
  return content_type && is_visible_ascii(*content_type) &&
         content_type->find("json") != std::string::npos;
}

std::optional<std::chrono::seconds> probe_backoff(bool online, unsigned failures_in_row) {
  if (online) return std::nullopt;
  static constexpr int kSteps[] = {2, 4, 8, 15};
  // Failures 1, 2 and 3 give steps 0, 1 and 2, that is 2, 4 and 8 s; from the fourth on the index
  // stays at 3, 15 s. Zero is treated as one, which keeps the unsigned subtraction from wrapping.
  unsigned i = failures_in_row == 0 ? 0 : failures_in_row - 1;
  return std::chrono::seconds(kSteps[i < 3 ? i : 3]);
}

void run_probe_pass(WebLink& link) {
  NetState& net = link.net;
  net.begin_check();
  HttpRequest request;
  request.method = "GET";
  request.url = link.origin + link.connectivity_path;
  request.headers.add("User-Agent", user_agent(link));
  request.timeout = std::chrono::seconds(6);
  HttpOutcome outcome = link.client->perform(request);

  bool online = false;
  std::string reason;
  if (auto* error = std::get_if<HttpError>(&outcome)) {
    reason = error->text;
  } else {
    auto& answer = std::get<HttpResponse>(outcome);
    // A 404 with a JSON body still proves the service is there. A 502, or a 200 carrying an HTML
    // page, does not.
    bool usable = answer.status <= 499 && is_json_content_type(answer.headers.first("content-type")) &&
                  os::parse_json(answer.body).ok();
    if (usable) {
      online = true;
      reason = "the website answered";
    } else {
      reason = "the website answered HTTP " + http_status_text(answer.status) + " without its data";
    }
  }
  // Comes before set_online so that those woken by a change already find this pass's time.
  net.end_check();
  net.set_online(online, std::move(reason));
}

ProbeWait real_probe_wait() {
  return [](NotifyOne& signal, std::optional<std::chrono::seconds> delay) {
    if (delay) {
      signal.wait_for(*delay);
      return;
    }
    // With no delay given there is no time limit: a day that passes without the signal just starts
    // another.
    while (!signal.wait_for(std::chrono::hours(24))) {
    }
  };
}

void probe_connectivity(WebLink& link, std::stop_token stop, const ProbeWait& wait) {
  unsigned failures = 0;
  while (!stop.stop_requested()) {
    run_probe_pass(link);
    // Read back from the shared flag, so a change another writer made since the pass counts as
    // well.
    bool online = link.net.online();
    failures = online ? 0 : failures + 1;
    wait(link.net.check_now(), probe_backoff(online, failures));
  }
}

}  // namespace vt::app

namespace vt::app {

void probe_connectivity(const AppHandle& app) {
  // Without a web link it returns at once. Otherwise the empty stop token can never fire and the
  // loop goes on for good.
  if (!app.state || !app.state->web) return;
  probe_connectivity(*app.state->web, {}, real_probe_wait());
}

}  // namespace vt::app
