/*
 * Runs the downloads of kept songs one after another on a single background task. Ids go into the
 * shared queue first and the task is asked to start after that; it takes ids off the front until
 * none are left. The task_running flag changes only under the queue's lock, which keeps a second
 * task from starting and a queued id from being overlooked.
 */
#include "app/cloud/cloud_queue.h"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "app/cloud/cloud_fetch.h"
#include "app/runtime.h"
#include "app/state.h"
#include "os/thread.h"
#include "vt-library/cloud_tracks.h"

namespace vt::app {

namespace fs = std::filesystem;

namespace {

// Appends the ids to the queue, each only once when `once`; then starts the task.
void queue_and_start(const AppHandle& app, const std::vector<std::string>& ids, bool once) {
  if (ids.empty()) return;
  {
    std::lock_guard lock(app.state->cloud.fetch.mu);
    auto& queue = app.state->cloud.fetch.value.queue;
    for (const auto& id : ids) {
      if (once && std::find(queue.begin(), queue.end(), id) != queue.end()) continue;
      queue.push_back(id);
    }
  }
  start_cloud_fetch_task(app);
}

CloudResult<fs::path> fetch_contained(AppState& state, const std::string& id) {
  try {
    return ensure_cloud_song_local(state, id);
  } catch (...) {
    // An exception that got out would end the task with task_running still set, and no later start
    // would get past its check.
    return CloudFetchError{CloudFetchErrorKind::Other, Runtime::failure_text(std::current_exception())};
  }
}

}  // namespace

void tidy_cloud_cache(const AppHandle& app) {
  if (!app.state || !app.state->library) return;
  AppState& state = *app.state;
  auto rows = library::list_cloud_tracks(*state.library);
  if (!rows) return;  // nothing is deleted on a guess

  std::vector<std::string> to_fetch;
  for (const auto& row : *rows) {
    const bool present = is_plain_file(row.path);
    if (present && !row.offline) {
      std::error_code ec;
      fs::remove(row.path, ec);
    }
    if (present && row.offline) continue;
    // Reached for a song that isn't kept or whose file is missing, so a recorded copy no longer
    // counts.
    if (row.local_bytes) (void)library::record_cloud_fetch(*state.library, row.id, std::nullopt);
    if (!present && row.offline) to_fetch.push_back(row.id);
  }

  const fs::path root = cloud_cache_root(state.data_dir);
  for (const char* provider : {"dropbox", "google", "microsoft"}) {
    std::error_code ec;
    for (fs::directory_iterator it(root / provider, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->path().filename().string().ends_with(".part")) continue;
      ::unlink(it->path().c_str());  // a folder stays; failures are ignored
    }
  }

  // Comes after the sweep above, which could otherwise delete the .part file of a fetch begun
  // here.
  queue_and_start(app, to_fetch, false);
}

void start_cloud_fetch_task(const AppHandle& app) {
  if (!app.state) return;
  {
    std::lock_guard lock(app.state->cloud.fetch.mu);
    CloudFetchState& f = app.state->cloud.fetch.value;
    if (f.task_running || f.queue.empty()) return;
    // Set before the task exists, so a second caller arriving now returns above. If no thread can
    // be made it is reset below, and the ids wait for the next start.
    f.task_running = true;
  }
  AppHandle task = app;
  if (app.runtime) {
    app.runtime->spawn_blocking([task] { cloud_fetch_task(task); });
  } else if (!os::spawn_detached({"cloud-fetch"}, [task] { cloud_fetch_task(task); })) {
    std::lock_guard lock(app.state->cloud.fetch.mu);
    app.state->cloud.fetch.value.task_running = false;
  }
}

void cloud_fetch_task(const AppHandle& app) {
  AppState& state = *app.state;
  for (;;) {
    std::string id;
    {
      std::lock_guard lock(state.cloud.fetch.mu);
      CloudFetchState& f = state.cloud.fetch.value;
      f.taken.clear();
      // The empty check and the flag change share one lock: an id added before is seen here, one
      // added after finds the flag down and starts a new task.
      if (f.queue.empty()) {
        f.task_running = false;
        break;
      }
      id = std::move(f.queue.front());
      f.queue.pop_front();
      f.taken = id;
    }
    auto done = fetch_contained(state, id);
    if (done) continue;
    std::string name;
    // Looked up before the queue's lock is taken, since the two locks are not held together.
    if (auto row = library::cloud_track_by_id(*state.library, id); row && *row) name = (**row).file_name;
    const CloudFetchError& error = done.error();
    std::lock_guard lock(state.cloud.fetch.mu);
    CloudFetchState& f = state.cloud.fetch.value;
    f.last_error = CloudLastError{id, std::move(name), error.message, cloud_error_code(error.kind)};
    // The remaining songs would likely fail for the same reason, so they are dropped and the next
    // round ends the task. Other errors cost only the one song.
    if (error.kind == CloudFetchErrorKind::InternetRequired || error.kind == CloudFetchErrorKind::DiskFull)
      f.queue.clear();
  }
  state.library->bump_rev();
}

void requeue_kept_cloud_songs(const AppHandle& app) {
  if (!app.state || !app.state->library) return;
  auto rows = library::list_cloud_tracks(*app.state->library);
  if (!rows) return;
  std::vector<std::string> ids;
  for (const auto& row : *rows)
    if (row.offline && (!row.local_bytes || !is_plain_file(row.path))) ids.push_back(row.id);
  queue_and_start(app, ids, true);
}

void watch_online_for_cloud(const AppHandle& app, std::stop_token stop, std::chrono::milliseconds poll) {
  if (!app.state) return;
  NetState& net = app.state->net;
  // The watch starts at its initial value: any change since start counts.
  uint64_t seen = 0;
  while (!stop.stop_requested()) {
    uint64_t now = net.wait_for_change(seen, poll);
    // An unchanged value only leads back to the stop check. Going offline is remembered in seen
    // but queues nothing.
    if (now == seen) continue;
    seen = now;
    if (net.online()) requeue_kept_cloud_songs(app);
  }
}

}  // namespace vt::app
