/*
 * Reads songs and scanned folders from the library database and turns them into structs, JSON for
 * the page and paths on disk. The song queries share one column list and one join, and
 * track_from_row reads that list by position, so the three have to change together. track_by_id
 * holds the connection lock for its own query only; the lookups built on it, tracks_by_ids and
 * track_file_path, take it anew for each step. Paths are put together on reading from the drive's
 * last mount and the song's relative path, so they follow a drive that moves. The song ids made
 * here depend on the drive's key and the lowered relative path, not on the mount.
 */
#include "vt-library/track.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unicode/utf8.h>

#include <array>
#include <filesystem>
#include <system_error>

#include "os/json_values.h"
#include "vt-library/library.h"
#include "vt-library/path_text.h"

namespace vt::library {

// The position in this list is the index used in track_from_row, from 0 for t.id to 28 for
// ct.local_bytes; a column put in the middle shifts the ones behind it. COALESCE prefers the
// analysed bpm and key and falls back to the file's tags.
const char* const kTrackColumns =
    "t.id, t.title, t.artist, t.album, t.genre, t.file_name, t.ext, t.rel_path, v.last_mount, "
    "t.duration_ms, t.sample_rate, t.channels, t.bitrate_kbps, t.file_size, t.mtime_ms, "
    "t.date_added, COALESCE(t.bpm, t.tag_bpm), COALESCE(t.musical_key, t.tag_key), "
    "t.analysis_version, t.first_beat_sec, t.bpm_confidence, t.waveform_ref, t.status, "
    "v.mounted, v.label, t.codec, ct.provider, ct.offline, ct.local_bytes";

// The LEFT JOIN keeps songs that have no cloud row; their provider is NULL, which track_from_row
// reads as "not a cloud song".
const char* const kTrackJoin =
    "tracks t JOIN volumes v ON v.id = t.volume_id LEFT JOIN cloud_tracks ct ON ct.track_id = t.id";

namespace {

using Kind = Statement::Kind;

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::Integer: return "Integer";
    case Kind::Real: return "Real";
    case Kind::Text: return "Text";
    case Kind::Blob: return "Blob";
    case Kind::Null: return "Null";
  }
  return "Unknown";
}

// Reads columns by position, checking each value's kind; the first mismatch
// is kept and reported once the row is read.
class RowReader {
 public:
  explicit RowReader(const Statement& st) : st_(st) {}

  std::optional<std::string> opt_text(int i) {
    Kind k = st_.kind(i);
    if (k == Kind::Null) return std::nullopt;
    // The comma records the mismatch and then returns none, so reading goes on and the caller has
    // to look at error at the end.
    if (k != Kind::Text) return fail(i, k), std::nullopt;
    return st_.text(i);
  }
  std::string text(int i) {
    // Unlike opt_text, NULL is a mismatch here; the empty string only fills the gap until error is
    // checked.
    if (st_.kind(i) != Kind::Text) return fail(i, st_.kind(i)), std::string();
    return st_.text(i);
  }
  std::optional<int64_t> opt_int(int i) {
    Kind k = st_.kind(i);
    if (k == Kind::Null) return std::nullopt;
    if (k != Kind::Integer) return fail(i, k), std::nullopt;
    return st_.int64(i);
  }
  int64_t integer(int i) {
    if (st_.kind(i) != Kind::Integer) return fail(i, st_.kind(i)), 0;
    return st_.int64(i);
  }
  std::optional<double> opt_real(int i) {
    Kind k = st_.kind(i);
    if (k == Kind::Null) return std::nullopt;
    // Whole numbers are accepted too, since SQLite can hand back a value such as 126 as an
    // integer.
    if (k != Kind::Real && k != Kind::Integer) return fail(i, k), std::nullopt;
    return st_.real(i);
  }
  bool is_null(int i) const { return st_.kind(i) == Kind::Null; }

  std::optional<Error> error;

 private:
  void fail(int i, Kind k) {
    // Later mismatches do not replace the first. A NULL file size in a song's row, for example,
    // gives "Invalid column type Null at index: 13".
    if (!error)
      error = Error{"library database: Invalid column type " + std::string(kind_name(k)) +
                    " at index: " + std::to_string(i)};
  }
  // Only a reference, so the statement must outlive the reader and stay on the row being read.
  const Statement& st_;
};

}  // namespace

// Absent values are written as null and not left out, so the page finds the same keys for each
// song.
nlohmann::json track_json(const Track& t) {
  nlohmann::json j = nlohmann::json::object();
  j["id"] = t.id;
  j["title"] = os::or_null(t.title);
  j["artist"] = os::or_null(t.artist);
  j["album"] = os::or_null(t.album);
  j["genre"] = os::or_null(t.genre);
  // A path keeps its file name's own bytes, which need not be UTF-8; the
  // page is shown their text.
  j["fileName"] = name_text(t.file_name);
  j["ext"] = t.ext;
  j["relPath"] = name_text(t.rel_path);
  j["path"] = t.path ? nlohmann::json(name_text(*t.path)) : nlohmann::json(nullptr);
  j["durationMs"] = os::or_null(t.duration_ms);
  j["sampleRate"] = os::or_null(t.sample_rate);
  j["channels"] = os::or_null(t.channels);
  j["bitrateKbps"] = os::or_null(t.bitrate_kbps);
  j["fileSize"] = t.file_size;
  j["mtimeMs"] = t.mtime_ms;
  j["dateAdded"] = t.date_added;
  // JSON has no NaN or infinity, so such a value goes out as null.
  j["bpm"] = os::finite_or_null(t.bpm);
  j["key"] = os::or_null(t.key);
  j["analysisVersion"] = os::or_null(t.analysis_version);
  j["firstBeatSec"] = os::finite_or_null(t.first_beat_sec);
  j["bpmConfidence"] = os::finite_or_null(t.bpm_confidence);
  j["hasWaveform"] = t.has_waveform;
  j["status"] = t.status;
  j["available"] = t.available;
  j["playable"] = t.playable;
  j["needsConversion"] = t.needs_conversion;
  j["codec"] = os::or_null(t.codec);
  j["volumeLabel"] = os::or_null(t.volume_label);
  if (t.cloud) {
    j["cloud"] = {{"provider", t.cloud->provider},
                  {"label", t.cloud->label},
                  {"offline", t.cloud->offline},
                  {"local", t.cloud->local}};
  } else {
    j["cloud"] = nullptr;
  }
  return j;
}

nlohmann::json root_json(const RootRow& r) {
  nlohmann::json j = nlohmann::json::object();
  j["id"] = r.id;
  j["path"] = r.path;
  j["volumeLabel"] = os::or_null(r.volume_label);
  j["volumeKind"] = r.volume_kind;
  j["available"] = r.available;
  j["trackCount"] = r.track_count;
  j["missingCount"] = r.missing_count;
  j["lastScanAt"] = os::or_null(r.last_scan_at);
  j["lastScanMs"] = os::or_null(r.last_scan_ms);
  j["lastScanErrors"] = os::or_null(r.last_scan_errors);
  return j;
}

// Reads the row the statement stands on, which must come from kTrackColumns. Mismatches do not
// stop the reading; they are checked once, after the last column and before the derived flags.
Result<Track> track_from_row(const Statement& row) {
  RowReader r(row);
  Track t;
  t.id = r.text(0);
  t.title = r.opt_text(1);
  t.artist = r.opt_text(2);
  t.album = r.opt_text(3);
  t.genre = r.opt_text(4);
  t.file_name = r.text(5);
  t.ext = r.text(6);
  t.rel_path = r.text(7);
  // The last mount is used even while the drive is away, so path can name a place that is not
  // there now; available tells the two apart. Without a known mount there is no path.
  if (auto mount = r.opt_text(8)) t.path = join_mount_path(*mount, t.rel_path);
  t.duration_ms = r.opt_int(9);
  t.sample_rate = r.opt_int(10);
  t.channels = r.opt_int(11);
  t.bitrate_kbps = r.opt_int(12);
  t.file_size = r.integer(13);
  t.mtime_ms = r.integer(14);
  t.date_added = r.integer(15);
  t.bpm = r.opt_real(16);
  t.key = r.opt_text(17);
  t.analysis_version = r.opt_text(18);
  t.first_beat_sec = r.opt_real(19);
  t.bpm_confidence = r.opt_real(20);
  t.has_waveform = !r.is_null(21);
  t.status = r.text(22);
  int64_t mounted = r.integer(23);
  t.volume_label = r.opt_text(24);
  t.codec = r.opt_text(25);
  if (auto provider = r.opt_text(26)) {
    auto offline = r.opt_int(27);
    TrackCloud c;
    // The label has to be taken first, because the next line moves the provider text away.
    c.label = cloud_provider_label(*provider);
    c.provider = std::move(*provider);
    c.offline = offline && *offline != 0;
    // Any stored value means a local copy, even 0; only NULL means none.
    c.local = !r.is_null(28);
    t.cloud = std::move(c);
  }
  if (r.error) return *r.error;
  // Playable depends on format and status, available on drive and status. An mp3 on an unplugged
  // stick is playable but not available.
  t.playable = is_native_playable(t.ext, t.codec) && t.status != "unreadable";
  t.needs_conversion = needs_conversion(t.ext, t.codec);
  t.available = mounted == 1 && t.status != "missing";
  return t;
}

// Lowers a path for comparing. Valid UTF-8 goes through unicode_lower, while malformed bytes are
// copied as they are, so two names that differ only in such bytes keep different keys.
std::string rel_path_key(std::string_view rel_path) {
  std::string out;
  out.reserve(rel_path.size());
  const auto* s = reinterpret_cast<const uint8_t*>(rel_path.data());
  const auto n = int32_t(rel_path.size());
  // run is the start of the valid text not yet written out. For the bytes A, FF, B the loop stops
  // at FF, writes "a" and then FF, and sets run to 2; the line after the loop adds "b".
  int32_t run = 0, i = 0;
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    // U8_NEXT moves i past what it read and gives a negative value for a malformed sequence, so
    // start to i is exactly the bytes to copy.
    if (c >= 0) continue;
    out += unicode_lower(rel_path.substr(size_t(run), size_t(start - run)));
    out.append(rel_path.data() + start, size_t(i - start));
    run = i;
  }
  out += unicode_lower(rel_path.substr(size_t(run)));
  return out;
}

std::string track_id_for(std::string_view volume_key, std::string_view rel_path) {
  return track_id_for_exact(volume_key, rel_path_key(rel_path));
}

// Takes the path as already lowered and does not fold it again. The id is a SHA-256 over key, zero
// byte and path; changing any of these parts would give stored songs other ids.
std::string track_id_for_exact(std::string_view volume_key, std::string_view lower) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const unsigned char zero = 0;
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, volume_key.data(), volume_key.size());
  // The zero byte marks where the key ends; without it "ab" with "c" and "a" with "bc" would hash
  // alike.
  EVP_DigestUpdate(ctx, &zero, 1);
  EVP_DigestUpdate(ctx, lower.data(), lower.size());
  EVP_DigestFinal_ex(ctx, digest.data(), &len);
  EVP_MD_CTX_free(ctx);
  static const char* hex = "0123456789abcdef";
  std::string id = "d_";
  // Only the first 8 bytes of the digest are used, high half of each byte first, which gives 16
  // hex digits after "d_".
  for (int i = 0; i < 8; ++i) {
    id += hex[digest[i] >> 4];
    id += hex[digest[i] & 15];
  }
  return id;
}

// The comparison is exact, so ext has to be in lower case and without its dot. A codec of "other"
// overrules a known extension; with no codec the extension decides alone.
bool is_native_playable(std::string_view ext, const std::optional<std::string>& codec) {
  static constexpr std::array<std::string_view, 11> kNative = {
      "mp3", "wav", "m4a", "mp4", "aac", "ogg", "oga", "aif", "flac", "opus", "aiff"};
  if (codec && *codec == "other") return false;
  for (auto e : kNative)
    if (ext == e) return true;
  return false;
}

// Does not exclude playable: an m4a with the codec alac is true in both functions.
bool needs_conversion(std::string_view ext, const std::optional<std::string>& codec) {
  return ext == "aiff" || ext == "aif" || (codec && *codec == "alac");
}

std::string cloud_provider_label(std::string_view provider) {
  if (provider == "google") return "Google Drive";
  if (provider == "microsoft") return "OneDrive";
  if (provider == "dropbox") return "Dropbox";
  return "Cloud";
}

// Three outcomes: an error when the query or the row fails, an empty optional when no song has
// this id, else the song.
Result<std::optional<Track>> track_by_id(Library& library, std::string_view id) {
  auto conn = library.lock();
  auto st = conn->prepare(std::string("SELECT ") + kTrackColumns + " FROM " + kTrackJoin +
                          " WHERE t.id = ?1");
  if (!st) return st.error();
  st->bind(1, id);
  auto row = st->step();
  if (!row) return row.error();
  if (!*row) return std::optional<Track>();
  auto t = track_from_row(*st);
  if (!t) return t.error();
  return std::optional<Track>(std::move(*t));
}

// Keeps the order of ids, skips unknown ones and repeats duplicates, so results cannot be matched
// to ids by position. Ids beyond kMaxIdsPerLookup are dropped without an error, and one failing
// lookup discards the whole result.
Result<std::vector<Track>> tracks_by_ids(Library& library, const std::vector<std::string>& ids) {
  std::vector<Track> out;
  size_t n = std::min(ids.size(), kMaxIdsPerLookup);
  for (size_t i = 0; i < n; ++i) {
    auto t = track_by_id(library, ids[i]);
    if (!t) return t.error();
    if (*t) out.push_back(std::move(**t));
  }
  return out;
}

namespace {

// Where the folder a song was scanned in lies now; none for a song of no
// folder (added on its own, or a cloud song).
Result<std::optional<std::string>> scanned_folder_path(Library& library, std::string_view id) {
  auto conn = library.lock();
  auto st = conn->prepare(
      "SELECT r.rel_path, v.last_mount FROM tracks t JOIN roots r ON r.id = t.root_id "
      "JOIN volumes v ON v.id = r.volume_id WHERE t.id = ?1");
  if (!st) return st.error();
  st->bind(1, id);
  auto row = st->step();
  if (!row) return row.error();
  // The inner join on roots gives no row when root_id is NULL. This none differs from the empty
  // string below, which means a folder whose place is unknown and which still_inside_folder
  // refuses.
  if (!*row) return std::optional<std::string>();
  RowReader r(*st);
  std::string rel = r.text(0);
  auto mount = r.opt_text(1);
  if (r.error) return *r.error;
  // A folder whose drive has no known mount has no place to check against.
  if (!mount) return std::optional<std::string>(std::string());
  return std::optional<std::string>(join_mount_path(*mount, rel));
}

// The scanner takes only regular files below a folder and follows no link
// there, so a song of a folder must still be one, and must still really lie
// inside that folder: a song replaced by a link, or a folder on the way
// replaced by one, could otherwise lead to any file of the machine.
bool still_inside_folder(const std::string& path, const std::string& folder) {
  struct stat st{};
  // lstat looks at the last name itself, so a link there is no regular file and is turned away. It
  // does not see links among the folders above; the canonical paths below deal with those.
  if (folder.empty() || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::error_code ec;
  std::string real = std::filesystem::canonical(path, ec).string();
  if (ec) return false;
  // The folder is resolved as well, so a link in the mount path itself changes both sides alike
  // and does not shut out its songs.
  std::string base = std::filesystem::canonical(folder, ec).string();
  if (ec) return false;
  // With the closing slash, /m/A no longer matches /m/AB/x.mp3. The root folder already ends in
  // one and gets no second.
  if (!base.ends_with('/')) base += '/';
  return real.starts_with(base);
}

}  // namespace

// Gives the path to open, or none for an unknown song, a drive without a known mount, or a file
// that does not pass the checks on disk. Only database failures are errors. The mounted flag is
// not consulted; the disk decides.
Result<std::optional<std::string>> track_file_path(Library& library, std::string_view id) {
  auto t = track_by_id(library, id);
  if (!t) return t.error();
  if (!*t || !(*t)->path) return std::optional<std::string>();
  std::string path = *(*t)->path;
  auto folder = scanned_folder_path(library, id);
  if (!folder) return folder.error();
  // A value here, even an empty one, means the song belongs to a folder and must pass the stricter
  // check; only none leads on to the plain one.
  if (*folder) {
    if (!still_inside_folder(path, **folder)) return std::optional<std::string>();
    return std::optional<std::string>(std::move(path));
  }
  // A song chosen on its own was granted by its path, links and all.
  struct stat st{};
  // stat follows links, unlike the lstat above, so a link to a regular file is accepted here.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::optional<std::string>();
  return std::optional<std::string>(std::move(path));
}

Result<std::vector<RootRow>> list_roots(Library& library) {
  auto conn = library.lock();
  // The counts are subqueries, so a folder without songs is still listed, with 0. Songs marked
  // missing are counted apart and are not part of the first number.
  auto st = conn->prepare(
      "SELECT r.id, r.display_path, r.rel_path, v.last_mount, v.label, v.kind, v.mounted,\n"
      "  (SELECT COUNT(*) FROM tracks t WHERE t.root_id = r.id AND t.status != 'missing'),\n"
      "  (SELECT COUNT(*) FROM tracks t WHERE t.root_id = r.id AND t.status = 'missing'),\n"
      "  r.last_scan_at, r.last_scan_ms, r.last_scan_errors\n"
      "  FROM roots r JOIN volumes v ON v.id = r.volume_id ORDER BY r.display_path COLLATE NOCASE");
  if (!st) return st.error();
  std::vector<RootRow> out;
  for (;;) {
    auto row = st->step();
    if (!row) return row.error();
    if (!*row) break;
    RowReader r(*st);
    RootRow root;
    root.id = r.integer(0);
    std::string display = r.text(1);
    std::string rel = r.text(2);
    auto mount = r.opt_text(3);
    root.volume_label = r.opt_text(4);
    root.volume_kind = r.text(5);
    root.available = r.integer(6) == 1;
    root.track_count = r.integer(7);
    root.missing_count = r.integer(8);
    root.last_scan_at = r.opt_int(9);
    root.last_scan_ms = r.opt_int(10);
    root.last_scan_errors = r.opt_int(11);
    // One unreadable row fails the whole list rather than leaving a folder out unnoticed.
    if (r.error) return *r.error;
    root.path = mount && root.available ? join_mount_path(*mount, rel) : display;
    out.push_back(std::move(root));
  }
  return out;
}

}  // namespace vt::library
