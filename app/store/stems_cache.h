// The stems cache: the four separated stems of a song (vocals, drums, bass,
// other) kept on this PC under the song's stems sha, so a song separated once
// never goes to the web service again and plays offline from the saved files.
//
// Layout under the data folder D:
//   D/stems.json                    {"capMb": N}, the size cap
//   D/cache/stems/<sha>/            one folder per song
//     <stem>.<ext>.part             an upload not committed yet
//     <stem>.<ext>                  a committed stem
//     stem.json                     the song's entry (written via stem.json.part)
//
// A song is saved only while its entry names four files whose sizes still
// match; anything else is an upload in progress (or abandoned) and is evicted
// once it has sat untouched for an hour. After every commit and cap change
// the least recently used saved songs go until the cache fits its cap; songs
// loaded on a deck (the in-use list) are never touched.
//
// Every operation runs on its caller's thread. Commits, clears and the
// eviction of a cap change serialise on the cache's one lock; uploads,
// lookups, reads and the summary take no lock.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "os/result.h"

namespace vt::app {

inline constexpr std::array<std::string_view, 4> kStemNames = {"vocals", "drums", "bass", "other"};
inline constexpr std::array<uint64_t, 5> kStemsCapChoicesMb = {1024, 2048, 4096, 8192, 16384};
inline constexpr uint64_t kDefaultStemsCapMb = 4096;
inline constexpr size_t kMaxStemPartBytes = 200u * 1024 * 1024;
// An unfinished folder untouched for longer than this is an abandoned upload.
inline constexpr int64_t kAbandonedUploadSeconds = 3600;

// Exactly 64 characters of "0"-"9" and "a"-"f".
bool is_stems_sha(std::string_view text);
// One of the four stem names, exactly.
bool is_stem_name(std::string_view text);

class StemsCache {
 public:
  // `now_seconds` gives Unix seconds (0 before 1970); empty: the system clock.
  explicit StemsCache(std::filesystem::path data_dir, std::function<int64_t()> now_seconds = {});
  StemsCache(const StemsCache&) = delete;
  StemsCache& operator=(const StemsCache&) = delete;

  const std::filesystem::path& data_dir() const { return data_dir_; }
  // D/cache/stems
  std::filesystem::path root() const;
  int64_t now() const;
  // Held for a whole commit, a whole clear and a cap change's eviction run.
  std::mutex& lock() { return lock_; }

  // "stems.json" as last read: the file's identity then, when it was read,
  // and the cap it gave.
  struct CapRead {
    uint64_t device = 0, inode = 0, size = 0;
    int64_t modified_ns = 0;
    int64_t read_ns = 0;
    uint64_t mb = 0;
  };
  std::mutex& cap_lock() const { return cap_mu_; }
  std::optional<CapRead>& cap_read() const { return cap_read_; }

 private:
  std::filesystem::path data_dir_;
  std::function<int64_t()> now_seconds_;
  std::mutex lock_;
  mutable std::mutex cap_mu_;  // guards cap_read_
  mutable std::optional<CapRead> cap_read_;
};

// What the cache knows of one folder of its root.
struct StemsFolder {
  std::string name;
  uint64_t bytes = 0;     // sizes of the items directly inside; subfolders count 0
  int64_t last_used = 0;  // the entry's "lastUsed" when saved, else 0
  bool finished = false;  // holds a complete entry
};

// Pretty form of the cache's files: two-space indentation, keys in byte order,
// no final line break.
std::string stems_pretty_json(const nlohmann::json& value);

std::filesystem::path stems_song_dir(const StemsCache& cache, std::string_view sha);
// The parsed "stem.json", or none when it is missing, unreadable or not JSON.
std::optional<nlohmann::json> read_stem_json(const std::filesystem::path& song_dir);
// The parsed "stem.json" when the song is saved (complete entry), else none.
std::optional<nlohmann::json> read_stems_entry(const std::filesystem::path& song_dir);
// Writes "stem.json.part", then renames it over "stem.json".
Status write_stem_json(const std::filesystem::path& song_dir, const nlohmann::json& value);

// The saved entry with "lastUsed" set to now (written back, a failed write
// ignored); none when the song is not saved.
std::optional<nlohmann::json> touch_stems_entry(const StemsCache& cache, std::string_view sha);
// The song's folder for a deck's stems load; a load counts as a use.
Result<std::filesystem::path> stems_dir_for_deck(const StemsCache& cache, std::string_view sha);
// The bytes of a saved stem's file.
Result<std::string> read_stem_file(const StemsCache& cache, std::string_view sha, std::string_view stem);
// Stores one uploaded stem as its part file, replacing earlier parts of it.
Status save_stem_part(const StemsCache& cache, std::string_view sha, std::string_view stem,
                      std::string_view body);
// Turns the parts into the song's entry, then applies the cap keeping the
// in-use songs and this one. Gives the new entry.
Result<nlohmann::json> commit_stems(StemsCache& cache, std::string_view sha, const nlohmann::json& job,
                                    const std::vector<std::string>& in_use);
// Stores a cap from the offered sizes and applies it.
Status set_stems_cap(StemsCache& cache, uint64_t mb, const std::vector<std::string>& in_use);
// Deletes every folder not in use; gives the bytes freed.
uint64_t clear_stems_cache(StemsCache& cache, const std::vector<std::string>& in_use);
// {"folder", "songs", "bytes", "capMb", "capChoicesMb", "inUse"}
nlohmann::json stems_cache_summary(const StemsCache& cache, const std::vector<std::string>& in_use);
// Evicts abandoned uploads, then saved songs from the least recently used
// until the total fits the cap. Folders named in `keep` stay. The caller
// holds the cache lock.
void enforce_stems_cap(const StemsCache& cache, const std::vector<std::string>& keep);
// The stored cap, or 4096 for anything that is not one of the offered sizes.
// The file is read again only when it changed since the last read (every
// summary and every commit asks).
uint64_t read_stems_cap_mb(const StemsCache& cache);
// Every folder of the cache root, in the root's listing order.
std::vector<StemsFolder> list_stems_entries(const StemsCache& cache);

}  // namespace vt::app
