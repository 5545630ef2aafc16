// Songs kept in cloud drives become playable here: `ensure_cloud_song_local`
// gives the path of a whole local copy in the cloud cache, downloading it
// through the web service first when no usable copy is recorded.
//
// The cloud cache is the data folder's "cache/cloud", one folder per provider
// key, which is the mount of that provider's cloud volume; a copy lives at its
// volume's mount joined with the song's relative path (`CloudTrackRow::path`).
// A download is written beside the copy as "<copy>.<ext>.part" and moved onto
// the copy once whole; every other way out removes it.
//
// Everything here blocks: route families are synchronous and run on the
// blocking pool, and so does the background fetch task.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/account/auth.h"
#include "app/cloud/cloud_error.h"
#include "app/guarded.h"
#include "app/http/http_client.h"
#include "os/disk.h"

namespace vt::library {
struct CloudTrackRow;
}

namespace vt::app {

struct AppState;

// One download in progress, as the status lists it.
struct FetchProgress {
  std::string id;
  std::string name;
  std::string provider;
  uint64_t done = 0;   // bytes written so far
  uint64_t total = 0;  // expected bytes; 0 when unknown
};

// The background fetch's last failure.
struct CloudLastError {
  std::string id;
  std::string name;  // empty when the song's row can't be read
  std::string error;
  std::string code;
};

// The fetcher's shared record. Its lock is held only for a few map or queue
// operations: never across a wait, never together with the library's lock.
struct CloudFetchState {
  std::deque<std::string> queue;  // track ids waiting for the background fetch, first in first out
  // The id the background fetch took off the queue, until its fetch ends:
  // before its answer starts it is neither queued nor in flight.
  std::string taken;
  bool task_running = false;      // true while the background fetch task exists
  std::optional<CloudLastError> last_error;
  std::map<std::string, FetchProgress> in_flight;
  // One lock per song, made the first time the song needs a fetch and kept.
  std::map<std::string, std::shared_ptr<FifoLock>> fetch_locks;
};

// The cloud songs' part of the application state.
struct CloudSongs {
  Guarded<CloudFetchState> fetch;
  // Completed downloads since start.
  std::atomic<uint64_t> fetched_songs{0};
  std::atomic<uint64_t> fetched_bytes{0};
  // Free space and writes of the cache; nothing: the system's.
  std::shared_ptr<os::Disk> disk;
  // The longest wait for the next piece of a download's body.
  std::chrono::milliseconds stall_limit{60000};

  // Made on first use by `cloud_download_client`.
  std::once_flag client_once;
  std::unique_ptr<HttpClient> client;
};

// The data folder's "cache/cloud".
std::filesystem::path cloud_cache_root(const std::filesystem::path& data_dir);

// A regular file: not a folder, not a symbolic link; unreadable counts as no.
bool is_plain_file(const std::filesystem::path& path);

// Where a download of the copy at `copy` is written: the copy's extension
// followed by ".part" ("x.mp3.part"), "bin" standing in for a name without a
// usable extension ("track.bin.part").
std::filesystem::path part_path_for(const std::filesystem::path& copy);

// Every byte but ASCII letters, digits and - _ . ~ ! ' ( ) * as "%XX".
std::string percent_encode(std::string_view component);

// A drive's file id that can stand in a download address: not empty, and
// not "." or "..", which would step out of the file's place in it.
bool is_cloud_file_id(std::string_view id);

// The one client of every cloud download: 8 s to connect, at most 3
// redirects followed, https only unless the built origin is a service on this
// machine, and no bound on the whole transfer (each read has the stall limit).
const HttpClient& cloud_download_client(CloudSongs& cloud);

// The local path of a whole copy of the song, fetched first when needed. One
// fetch per song at a time; callers behind a running fetch get its copy.
CloudResult<std::filesystem::path> ensure_cloud_song_local(AppState& state, std::string_view track_id);

// Downloads the song into its copy and records it in the library; gives the
// bytes written. Called by `ensure_cloud_song_local` holding the song's lock.
CloudResult<uint64_t> fetch_cloud_song(AppState& state, const library::CloudTrackRow& row);

}  // namespace vt::app
