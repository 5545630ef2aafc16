/*
 * Takes one snapshot of the cloud songs and turns it into JSON. The snapshot is gathered in
 * stages: the online flag, then the library's rows, grouped by whether they are kept and have a
 * recorded copy, then the fetch state under its lock. The JSON step reads only the finished
 * snapshot and touches no shared state.
 */
#include "app/cloud/cloud_status.h"

#include <nlohmann/json.hpp>

#include "app/state.h"
#include "vt-library/cloud_tracks.h"

namespace vt::app {

CloudStatus cloud_status(AppState& state) {
  CloudStatus s;
  s.online = state.net.online();
  if (state.library) {
    if (auto rows = library::list_cloud_tracks(*state.library)) {
      s.songs = rows->size();
      for (const auto& row : *rows) {
        // A song lands in at most one group; one neither kept nor copied adds only to the total.
        // Five rows, two kept with copies, one kept without and one copied but not kept, give
        // songs 5, kept 2, waiting 1, session 1.
        if (row.offline && row.local_bytes) {
          ++s.kept_songs;
          s.kept_bytes += *row.local_bytes;
        } else if (row.offline) {
          ++s.waiting;
        } else if (row.local_bytes) {
          ++s.session_songs;
          s.session_bytes += *row.local_bytes;
        }
      }
    }
  }
  {
    // One hold, so the downloads, the queue and the last error are of one moment.
    std::lock_guard lock(state.cloud.fetch.mu);
    // With three ids queued and a fourth taken but not yet in flight, queued is 4; once it is in
    // flight it shows in fetching and queued drops to 3.
    const CloudFetchState& f = state.cloud.fetch.value;
    for (const auto& [id, progress] : f.in_flight) s.fetching.push_back(progress);
    // A song taken off the queue whose answer has not begun still waits.
    s.queued = f.queue.size() + (!f.taken.empty() && !f.in_flight.count(f.taken) ? 1 : 0);
    s.fetched_songs = state.cloud.fetched_songs.load();
    s.fetched_bytes = state.cloud.fetched_bytes.load();
    s.last_error = f.last_error;
  }
  s.folder = cloud_cache_root(state.data_dir).string();
  if (state.library) s.rev = state.library->rev();
  return s;
}

nlohmann::json cloud_status_json(const CloudStatus& s) {
  using json = nlohmann::json;
  // Made an array up front so that no downloads reads as [] and not null.
  json fetching = json::array();
  for (const auto& p : s.fetching)
    fetching.push_back({{"id", p.id}, {"name", p.name}, {"provider", p.provider}, {"done", p.done}, {"total", p.total}});
  json last_error = nullptr;
  if (s.last_error)
    last_error = {{"id", s.last_error->id},
                  {"name", s.last_error->name},
                  {"error", s.last_error->error},
                  {"code", s.last_error->code}};
  return {{"online", s.online},
          {"songs", s.songs},
          {"kept", {{"songs", s.kept_songs}, {"bytes", s.kept_bytes}}},
          {"waiting", s.waiting},
          {"session", {{"songs", s.session_songs}, {"bytes", s.session_bytes}}},
          {"fetching", std::move(fetching)},
          {"queued", s.queued},
          {"fetched", {{"songs", s.fetched_songs}, {"bytes", s.fetched_bytes}}},
          {"lastError", std::move(last_error)},
          {"folder", s.folder},
          {"rev", s.rev}};
}

}  // namespace vt::app
