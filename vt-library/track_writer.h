// The one write of a song file's row: inserts a new song or refreshes a known
// one, keeping what must survive a rescan (date added, analysis, folder) and
// marking the analysis stale when the file itself changed.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "os/result.h"
#include "vt-library/file_tags.h"

namespace vt::library {

class Connection;

struct FileFacts {
  uint64_t size = 0;
  std::chrono::system_clock::time_point modified{};
};

// Size and modification time of the file at `path` (links followed).
Result<FileFacts> file_facts(const std::filesystem::path& path);
// Milliseconds since 1970-01-01 UTC; 0 for a time before it.
int64_t mtime_ms_of(std::chrono::system_clock::time_point t);

struct TrackWrite {
  std::string id{};
  std::optional<int64_t> root_id{};  // none for a file added by hand
  int64_t volume_id = 0;
  std::string rel_path{};
  std::filesystem::path file_path{};  // only its last component is stored
  std::string ext{};
  FileFacts facts{};
  std::optional<FileTags> tags{};  // none: the file's tags could not be read
  std::optional<std::string> scan_error{};  // set: the file could not be read
};

// The id for a song that no row holds yet: `track_id_for_exact` of the volume
// key and `name` (a path's key, or a cloud file id), unless a row already
// carries that id (a song moved away keeps the id its first path gave it),
// then the id of the name followed by a count. On the caller's connection,
// under its lock or transaction.
Result<std::string> unused_track_id(Connection& conn, std::string_view volume_key, std::string_view name);

// Runs on the caller's connection, under its lock or transaction. Gives true
// when the song is new. A different song at the same drive and relative path
// (letter case ignored) fails with SQLite's constraint error.
Result<bool> upsert_track(Connection& conn, const TrackWrite& write);

}  // namespace vt::library
