/*
 * Keeps dropped paths in two tables, each with its own lock and lifetime: grants, which stay after
 * the page has picked its list up, and pending lists, which one `take` removes. Old entries are
 * swept only when the next drop is stored, so `is_granted` checks the age itself.
 */
#include "app/bridge/dropped_paths.h"

#include <algorithm>
#include <thread>

namespace vt::app {

DroppedPathStore::DroppedPathStore(Now now, Sleep sleep) : now_(std::move(now)), sleep_(std::move(sleep)) {
  if (!now_) now_ = Clock::now;
  if (!sleep_) sleep_ = [](Clock::duration d) { std::this_thread::sleep_for(d); };
}

DroppedPathStore::Clock::duration DroppedPathStore::age(Clock::time_point at) const {
  auto now = now_();
  return now > at ? now - at : Clock::duration::zero();
}

void DroppedPathStore::store(const std::string& id, std::vector<DroppedPath> paths) {
  {
    // Grants go in before the list appears under its id, so a page that has taken its paths finds
    // them granted.
    std::lock_guard lock(grants_mu_);
    std::erase_if(grants_, [&](const Grant& g) { return age(g.at) >= kGrantLifetime; });
    auto at = now_();
    for (const auto& p : paths) grants_.push_back({at, p.path});
  }
  std::lock_guard lock(pending_mu_);
  std::erase_if(pending_, [&](const auto& entry) { return age(entry.second.at) >= kPendingLifetime; });
  pending_.insert_or_assign(id, Pending{now_(), std::move(paths)});
}

std::optional<std::vector<DroppedPath>> DroppedPathStore::take(const std::string& id, Clock::duration timeout) {
  auto start = now_();
  for (;;) {
    {
      std::lock_guard lock(pending_mu_);
      if (auto it = pending_.find(id); it != pending_.end()) {
        auto paths = std::move(it->second.paths);
        pending_.erase(it);
        return paths;
      }
    }
    // Checked after the look-up, so a zero timeout still finds a list already stored.
    if (now_() - start > timeout) return std::nullopt;
    sleep_(kTakePoll);
  }
}

bool DroppedPathStore::is_granted(std::string_view path) const {
  std::lock_guard lock(grants_mu_);
  return std::any_of(grants_.begin(), grants_.end(),
                     [&](const Grant& g) { return g.path == path && age(g.at) < kGrantLifetime; });
}

}  // namespace vt::app
