// A song as the rest of the program and the page see it, its id, and the
// reads built on it: one song by id, a list by ids, the file of a song that
// can be opened now, and the chosen folders with their song counts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "os/result.h"
#include "os/unicode.h"

namespace vt::library {

class Library;
class Statement;

struct TrackCloud {
  std::string provider;
  std::string label;
  bool offline = false;
  bool local = false;
};

struct Track {
  std::string id;
  std::optional<std::string> title, artist, album, genre;
  std::string file_name;
  std::string ext;
  std::string rel_path;  // the file names' own bytes, "/" between them
  std::optional<std::string> path;  // on the drive's last known mount, mounted or not
  std::optional<int64_t> duration_ms, sample_rate, channels, bitrate_kbps;
  int64_t file_size = 0;
  int64_t mtime_ms = 0;
  int64_t date_added = 0;
  std::optional<double> bpm;        // analysed, else the tag's
  std::optional<std::string> key;   // analysed, else the tag's
  std::optional<std::string> analysis_version;
  std::optional<double> first_beat_sec;
  std::optional<double> bpm_confidence;
  bool has_waveform = false;
  std::string status;  // "ok", "missing" or "unreadable"
  bool available = false;
  bool playable = false;
  bool needs_conversion = false;
  std::optional<std::string> codec;
  std::optional<std::string> volume_label;
  std::optional<TrackCloud> cloud;
};

// The page's form of a song: camelCase keys, absent values and non-finite
// floats as null.
nlohmann::json track_json(const Track& track);

struct RootRow {
  int64_t id = 0;
  std::string path;  // live location when the drive is mounted, else as chosen
  std::optional<std::string> volume_label;
  std::string volume_kind;
  bool available = false;
  int64_t track_count = 0;
  int64_t missing_count = 0;
  std::optional<int64_t> last_scan_at, last_scan_ms, last_scan_errors;
};

nlohmann::json root_json(const RootRow& root);

// The select list and FROM clause of every query that yields songs; read the
// rows with track_from_row.
extern const char* const kTrackColumns;
extern const char* const kTrackJoin;
Result<Track> track_from_row(const Statement& row);

// "d_" and the first 8 bytes, in hex, of SHA-256 over the volume key, one
// zero byte and the relative path's key (below).
std::string track_id_for(std::string_view volume_key, std::string_view rel_path);
// The same over `name` exactly as given: a cloud drive's file ids differ by
// letter case alone.
std::string track_id_for_exact(std::string_view volume_key, std::string_view name);

// A path's key for comparing paths with letter case ignored: full Unicode
// lower case of each well-formed UTF-8 run, and every other byte kept, so that
// two Linux file names that differ only in bytes that are not UTF-8 (old
// Latin-1 names) keep apart.
std::string rel_path_key(std::string_view rel_path);

using os::unicode_lower;

bool is_native_playable(std::string_view ext, const std::optional<std::string>& codec);
bool needs_conversion(std::string_view ext, const std::optional<std::string>& codec);
std::string cloud_provider_label(std::string_view provider);

Result<std::optional<Track>> track_by_id(Library& library, std::string_view id);
// At most the first kMaxIdsPerLookup ids; unknown ids are left out, repeats kept.
Result<std::vector<Track>> tracks_by_ids(Library& library, const std::vector<std::string>& ids);
inline constexpr size_t kMaxIdsPerLookup = 2000;
// The song's file when it can be opened now (a regular file at its path).
// A song of a library folder must be the regular file itself, not a link,
// and must really lie inside that folder.
Result<std::optional<std::string>> track_file_path(Library& library, std::string_view id);
Result<std::vector<RootRow>> list_roots(Library& library);

}  // namespace vt::library
