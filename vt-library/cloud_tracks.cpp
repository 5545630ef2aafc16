/*
 * Looks up cloud songs and records the state of their local copies, through prepared SQL on the
 * connection that library.lock() hands out. The lookup by id and the full listing share one join
 * and one row decoder, while the query for known files reads cloud_tracks alone. Recording a fetch
 * goes in steps: find the song, read the tags of its copy with no lock held, then lock again and
 * write.
 */
#include "vt-library/cloud_tracks.h"

#include "vt-library/connection.h"
#include "vt-library/library.h"

namespace vt::library {

namespace {

// cloud_row reads these columns by position, 0 to 9, so a change of order here needs the same
// change there. The inner joins leave out a cloud row whose song or volume row is absent.
constexpr const char* kCloudJoin =
    "SELECT t.id, ct.provider, ct.file_id, ct.resource_key, t.file_name, t.file_size, ct.offline, "
    "ct.local_bytes, v.last_mount, t.rel_path\n"
    "   FROM cloud_tracks ct JOIN tracks t ON t.id = ct.track_id JOIN volumes v ON v.id = t.volume_id";

std::optional<std::string> opt_text(const Statement& st, int col) {
  if (st.is_null(col)) return std::nullopt;
  return st.text(col);
}

// Types are checked before any value is read, because SQLite converts silently and would turn a
// NULL size into 0. Columns 3, 7 and 8 may be NULL, so they are left out of the checks.
Result<CloudTrackRow> cloud_row(const Statement& st) {
  using Kind = Statement::Kind;
  for (int col : {0, 1, 2, 4, 9}) {
    if (st.kind(col) != Kind::Text) return Error{"library database: invalid column type at index " + std::to_string(col)};
  }
  for (int col : {5, 6}) {
    if (st.kind(col) != Kind::Integer) return Error{"library database: invalid column type at index " + std::to_string(col)};
  }
  CloudTrackRow r;
  r.id = st.text(0);
  r.provider = st.text(1);
  r.file_id = st.text(2);
  r.resource_key = opt_text(st, 3);
  r.file_name = st.text(4);
  r.file_size = st.int64(5);
  r.offline = st.int64(6) != 0;
  if (!st.is_null(7)) r.local_bytes = st.int64(7);
  auto mount = opt_text(st, 8);
  std::string rel = st.text(9);
  r.path = mount ? std::filesystem::path(*mount) / rel : std::filesystem::path(rel);
  return r;
}

// With an id, the SQL must contain ?1 and at most one row is fetched. One bad row fails the whole
// call, so a caller gets no partial list. st is declared after conn and is therefore destroyed
// first, going back to the statement cache before conn is released.
Result<std::vector<CloudTrackRow>> cloud_rows(Library& library, const std::string& sql,
                                              std::optional<std::string_view> id) {
  auto conn = library.lock();
  auto st = conn->prepare(sql);
  if (!st) return st.error();
  if (id) st->bind(1, *id);
  std::vector<CloudTrackRow> out;
  for (;;) {
    auto row = st->step();
    if (!row) return row.error();
    if (!*row) break;
    auto r = cloud_row(*st);
    if (!r) return r.error();
    out.push_back(std::move(*r));
    if (id) break;
  }
  return out;
}

}  // namespace

Result<std::vector<KnownCloudFile>> cloud_known_files(Library& library, std::string_view provider) {
  auto conn = library.lock();
  auto st = conn->prepare(
      "SELECT file_id, track_id, offline, local_bytes IS NOT NULL FROM cloud_tracks WHERE provider = ?1");
  if (!st) return st.error();
  st->bind(1, provider);
  std::vector<KnownCloudFile> out;
  for (;;) {
    auto row = st->step();
    if (!row) return row.error();
    if (!*row) break;
    out.push_back({st->text(0), st->text(1), st->int64(2) != 0, st->int64(3) != 0});
  }
  return out;
}

Result<std::optional<CloudTrackRow>> cloud_track_by_id(Library& library, std::string_view id) {
  auto rows = cloud_rows(library, std::string(kCloudJoin) + " WHERE ct.track_id = ?1", id);
  if (!rows) return rows.error();
  // An unknown id is a success holding an empty optional, which keeps it apart from a database
  // error.
  if (rows->empty()) return std::optional<CloudTrackRow>();
  return std::optional<CloudTrackRow>(std::move(rows->front()));
}

Result<std::vector<CloudTrackRow>> list_cloud_tracks(Library& library) {
  return cloud_rows(library, kCloudJoin, std::nullopt);
}

Status record_cloud_fetch(Library& library, std::string_view id, std::optional<uint64_t> local_bytes,
                          const TagReader& read_tags) {
  auto row = cloud_track_by_id(library, id);
  if (!row) return row.error();
  std::optional<FileTags> tags;
  // A failed tag read leaves tags empty, and the size is still recorded below.
  if (*row && local_bytes) {
    // Read outside the lock: a slow copy must not stall other library users.
    if (auto t = read_tags((*row)->path)) tags = std::move(*t);
  }
  auto conn = library.lock();
  int64_t now = now_unix_ms();
  {
    // With no size, ?2 is NULL: local_bytes is cleared but fetched_at keeps its earlier time. An
    // id that matches no row still counts as success.
    auto st = conn->prepare(
        "UPDATE cloud_tracks SET local_bytes = ?2, fetched_at = CASE WHEN ?2 IS NULL THEN fetched_at ELSE ?3 END "
        "WHERE track_id = ?1");
    if (!st) return st.error();
    st->bind(1, id).bind(3, now);
    if (local_bytes) {
      st->bind(2, int64_t(*local_bytes));
    } else {
      st->bind(2, std::nullopt);
    }
    if (auto r = st->run(); !r) return r;
  }
  if (tags) {
    // A copy without a title tag keeps the stored title; the other columns take the tag's value
    // even when it is NULL.
    auto st = conn->prepare(
        "UPDATE tracks SET title = COALESCE(?2, title), artist = ?3, album = ?4, genre = ?5, duration_ms = ?6, "
        "sample_rate = ?7,\n"
        "                       channels = ?8, bitrate_kbps = ?9, codec = ?10, tag_bpm = ?11, tag_key = ?12 "
        "WHERE id = ?1");
    if (!st) return st.error();
    auto opt_int = [](const auto& v) { return v ? std::optional<int64_t>(int64_t(*v)) : std::nullopt; };
    st->bind(1, id)
        .bind(2, tags->title)
        .bind(3, tags->artist)
        .bind(4, tags->album)
        .bind(5, tags->genre)
        .bind(6, opt_int(tags->duration_ms))
        .bind(7, opt_int(tags->sample_rate))
        .bind(8, opt_int(tags->channels))
        .bind(9, opt_int(tags->bitrate_kbps))
        .bind(10, tags->codec)
        .bind(11, tags->tag_bpm)
        .bind(12, tags->tag_key);
    if (auto r = st->run(); !r) return r;
  }
  return {};
}

}  // namespace vt::library
