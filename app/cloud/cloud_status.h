// The cloud songs at one moment: how many, how many stay on this PC, how
// many wait for their copy, what downloads now, what the background fetch
// has done and its last failure. The counts come from the library's records,
// not from the disk. Read by the cloud status route and the diagnostics.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/cloud/cloud_fetch.h"

namespace vt::app {

struct AppState;

struct CloudStatus {
  bool online = false;
  uint64_t songs = 0;
  uint64_t kept_songs = 0;  // kept offline, copy recorded
  int64_t kept_bytes = 0;
  uint64_t waiting = 0;        // kept offline, no copy recorded
  uint64_t session_songs = 0;  // not kept, copy recorded (the next start deletes it)
  int64_t session_bytes = 0;
  std::vector<FetchProgress> fetching;
  uint64_t queued = 0;
  uint64_t fetched_songs = 0;
  uint64_t fetched_bytes = 0;
  std::optional<CloudLastError> last_error;
  std::string folder;
  uint64_t rev = 0;
};

// Never fails: songs that can't be listed count as none. The library is read
// before the fetch state's lock is taken, never with it.
CloudStatus cloud_status(AppState& state);

// {online, songs, kept {songs, bytes}, waiting, session {songs, bytes},
// fetching [{id, name, provider, done, total}], queued, fetched {songs,
// bytes}, lastError {id, name, error, code} or null, folder, rev}
nlohmann::json cloud_status_json(const CloudStatus& status);

}  // namespace vt::app
