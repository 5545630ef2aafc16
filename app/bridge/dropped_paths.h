// The store of files and folders dropped on the page. The page never sees
// their native paths: the bridge hands them here under the page's request id,
// the page takes them back through "/__desktop/paths/{id}", and every dropped
// path stays granted for a while so the library routes add only what the
// user actually dropped. Only drops grant paths.
//
// Paths are compared byte for byte: Linux file systems are case-sensitive, so
// folding case would let a grant of one file admit another.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/webview.h"

namespace vt::app {

using DroppedPath = os::DroppedPath;

class DroppedPathStore {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;
  using Sleep = std::function<void(Clock::duration)>;

  static constexpr auto kGrantLifetime = std::chrono::seconds(300);
  static constexpr auto kPendingLifetime = std::chrono::seconds(60);
  static constexpr auto kTakeTimeout = std::chrono::seconds(3);  // the desktop route's wait
  static constexpr auto kTakePoll = std::chrono::milliseconds(15);

  // Tests pass their own clock and sleep; the sleep should move that clock.
  explicit DroppedPathStore(Now now = Clock::now, Sleep sleep = nullptr);

  // Bridge, main window's event loop: grants every path and keeps the list
  // under `id` (an empty list too), replacing an earlier list of that id.
  void store(const std::string& id, std::vector<DroppedPath> paths);
  // Waits up to `timeout` for the list of `id`, removes and returns it.
  std::optional<std::vector<DroppedPath>> take(const std::string& id, Clock::duration timeout);
  // True when `path` equals a grant younger than the grant lifetime.
  bool is_granted(std::string_view path) const;

 private:
  struct Grant {
    Clock::time_point at;
    std::string path;
  };
  struct Pending {
    Clock::time_point at;
    std::vector<DroppedPath> paths;
  };
  // An instant in the future counts as fresh.
  Clock::duration age(Clock::time_point at) const;

  Now now_;
  Sleep sleep_;
  // Never held together.
  mutable std::mutex grants_mu_;
  std::vector<Grant> grants_;
  std::mutex pending_mu_;
  std::map<std::string, Pending> pending_;
};

inline void store_dropped_paths(DroppedPathStore& store, const std::string& id, std::vector<DroppedPath> paths) {
  store.store(id, std::move(paths));
}
inline std::optional<std::vector<DroppedPath>> take_dropped_paths(DroppedPathStore& store, const std::string& id,
                                                                  DroppedPathStore::Clock::duration timeout) {
  return store.take(id, timeout);
}
inline bool is_granted_path(const DroppedPathStore& store, std::string_view path) { return store.is_granted(path); }

}  // namespace vt::app
