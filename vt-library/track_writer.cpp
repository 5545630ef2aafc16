/*
 * Builds and writes a song file's row in `tracks`. file_facts reads size and modification time
 * from disk, unused_track_id picks an id for a song without a row, and upsert_track writes both
 * together with the tags under that id. The size and time stored here are what the next write
 * compares against to decide whether the analysis still holds. Picking an id reserves nothing, so
 * the caller must hold its lock or transaction from there until the row is written.
 */
#include "vt-library/track_writer.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "vt-library/connection.h"
#include "vt-library/library.h"
#include "vt-library/path_text.h"
#include "vt-library/track.h"

namespace vt::library {

Result<FileFacts> file_facts(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return io_error(std::error_code(errno, std::generic_category()));
  FileFacts f;
  f.size = uint64_t(st.st_size);
  // Seconds and nanoseconds are added first and cast once, because the clock's own tick may be
  // coarser than a nanosecond and would then not convert implicitly.
  f.modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return f;
}

// The cast drops the fraction: 1.9996 s gives 1999.
int64_t mtime_ms_of(std::chrono::system_clock::time_point t) {
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : ms;
}

namespace {

// Only a clash on `id` turns the insert into an update; another unique constraint still fails. ?18
// fills both date_added and last_scanned, but the update sets only last_scanned, so the first date
// stays. In the CASE, `tracks.` is the row before the write and `excluded.` the new values. A new
// size or time clears analysis_version alone; the old bpm and key remain until store_analysis
// replaces them. The "\n" after the SQL comment must stay, or the comment would swallow the CASE.
constexpr const char* kUpsert =
    "INSERT INTO tracks (id, root_id, volume_id, rel_path, file_name, ext, title, artist, album, "
    "genre, duration_ms,\n"
    "  sample_rate, channels, bitrate_kbps, codec, file_size, mtime_ms, date_added, last_scanned,\n"
    "  tag_bpm, tag_key, status, scan_error)\n"
    "  VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, "
    "?18, ?19, ?20, ?21, ?22)\n"
    "  ON CONFLICT(id) DO UPDATE SET\n"
    "  root_id = COALESCE(excluded.root_id, root_id), volume_id = excluded.volume_id, rel_path = "
    "excluded.rel_path,\n"
    "  file_name = excluded.file_name, ext = excluded.ext, title = excluded.title, artist = "
    "excluded.artist,\n"
    "  album = excluded.album, genre = excluded.genre, duration_ms = excluded.duration_ms,\n"
    "  sample_rate = excluded.sample_rate, channels = excluded.channels, bitrate_kbps = "
    "excluded.bitrate_kbps,\n"
    "  codec = excluded.codec, file_size = excluded.file_size, mtime_ms = excluded.mtime_ms,\n"
    "  last_scanned = excluded.last_scanned, tag_bpm = excluded.tag_bpm, tag_key = "
    "excluded.tag_key,\n"
    "  status = excluded.status, scan_error = excluded.scan_error,\n"
    "  -- a changed file needs fresh analysis\n"
    "  analysis_version = CASE WHEN tracks.file_size != excluded.file_size OR tracks.mtime_ms != "
    "excluded.mtime_ms\n"
    "  THEN NULL ELSE tracks.analysis_version END";

template <class T>
std::optional<int64_t> as_int(const std::optional<T>& v) {
  if (!v) return std::nullopt;
  return int64_t(*v);
}

}  // namespace

// Tries the plain name first, then the name with a count, and returns the first id without a row.
// It gives up with an error after 1000 taken ids.
Result<std::string> unused_track_id(Connection& conn, std::string_view volume_key, std::string_view name) {
  std::string text(name);
  for (int n = 1; n <= 1000; ++n) {
    std::string id = track_id_for_exact(volume_key, text);
    auto st = conn.prepare("SELECT 1 FROM tracks WHERE id = ?1");
    if (!st) return st.error();
    auto row = st->bind(1, id).step();
    if (!row) return row.error();
    if (!*row) return id;
    // Built from `name`, not from `text`, so counts don't pile up: name, name\0 1, name\0 2. A
    // file path can't contain a zero byte, so a counted name never equals another path.
    text = std::string(name) + '\0' + std::to_string(n);
  }
  return Error{"library database: no free song id for " + name_text(name)};
}

Result<bool> upsert_track(Connection& conn, const TrackWrite& w) {
  int64_t now = now_unix_ms();
  std::string file_name = w.file_path.has_filename() ? name_text(w.file_path.filename().native()) : "";
  int64_t mtime = mtime_ms_of(w.facts.modified);
  const char* status = w.scan_error ? "unreadable" : "ok";

  // Looked up before the write, since the upsert succeeds alike for an insert and an update.
  bool is_new;
  {
    auto st = conn.prepare("SELECT 1 FROM tracks WHERE id = ?1");
    if (!st) return st.error();
    auto row = st->bind(1, w.id).step();
    if (!row) return row.error();
    is_new = !*row;
  }
  auto st = conn.prepare(kUpsert);
  if (!st) return st.error();
  // Without tags the row gets empty ones, and the update assigns title, artist and the like
  // without COALESCE, so earlier tag values are overwritten.
  static const FileTags kNoTags{};
  const FileTags& t = w.tags ? *w.tags : kNoTags;
  std::optional<std::string> codec;
  if (w.tags) codec = w.tags->codec;
  st->bind(1, w.id)
      .bind(2, w.root_id)
      .bind(3, w.volume_id)
      .bind(4, w.rel_path)
      .bind(5, file_name)
      .bind(6, w.ext)
      .bind(7, t.title)
      .bind(8, t.artist)
      .bind(9, t.album)
      .bind(10, t.genre)
      .bind(11, as_int(t.duration_ms))
      .bind(12, as_int(t.sample_rate))
      .bind(13, as_int(t.channels))
      .bind(14, as_int(t.bitrate_kbps))
      .bind(15, codec)
      .bind(16, int64_t(w.facts.size))
      .bind(17, mtime)
      .bind(18, now)
      .bind(19, t.tag_bpm)
      .bind(20, t.tag_key)
      .bind(21, status)
      .bind(22, w.scan_error);
  if (auto r = st->run(); !r) return r.error();
  return is_new;
}

}  // namespace vt::library
