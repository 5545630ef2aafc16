/*
 * Hands out the songs that still need analysis, stores the results in their rows, and keeps
 * waveforms as files named by the row's waveform_ref. A waveform's name contains the song's id,
 * size and modification time, so once a rescan records a changed file, the name computed now no
 * longer equals the stored one and the old waveform stops being served. Reading and storing both
 * go through waveform_ref_for. The library lock is taken for the database steps, not for reading
 * or writing the waveform files.
 */
#include "vt-library/waveform_store.h"

#include <cstdio>

#include "os/files.h"
#include "vt-library/connection.h"
#include "vt-library/library.h"

namespace vt::library {

namespace {

// A missing member and a null one both give an empty optional; a value of another type is an error
// that names the member. Whole numbers pass as double, so 128 is read as 128.0.
template <class T>
Result<std::optional<T>> optional_member(const nlohmann::json& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return std::optional<T>();
  if constexpr (std::is_same_v<T, double>) {
    if (!it->is_number()) return Error{std::string("invalid type for \"") + name + "\": expected a number"};
    return std::optional<T>(it->get<double>());
  } else {
    if (!it->is_string()) return Error{std::string("invalid type for \"") + name + "\": expected a string"};
    return std::optional<T>(it->get<std::string>());
  }
}

// Room for 16 digits and the terminator. The value is taken as unsigned: 255 gives "ff", -1 gives
// sixteen f's.
std::string hex(int64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(uint64_t(v)));
  return buf;
}

// The waveform name the song's row holds; none without a row or a name.
Result<std::optional<std::string>> stored_ref(Connection& conn, std::string_view id) {
  auto st = conn.prepare("SELECT waveform_ref FROM tracks WHERE id = ?1");
  if (!st) return st.error();
  auto row = st->bind(1, id).step();
  if (!row) return row.error();
  if (!*row || st->is_null(0)) return std::optional<std::string>();
  return std::optional<std::string>(st->text(0));
}

}  // namespace

// Stops at the first member of the wrong type, so no partly filled update gets out. Members not
// named here are ignored, and `grid` is taken as any JSON value.
Result<AnalysisUpdate> analysis_update_from_json(const nlohmann::json& body) {
  if (!body.is_object()) return Error{"invalid type: expected an object"};
  AnalysisUpdate u;
  auto bpm = optional_member<double>(body, "bpm");
  if (!bpm) return bpm.error();
  auto first = optional_member<double>(body, "firstBeatSec");
  if (!first) return first.error();
  auto conf = optional_member<double>(body, "confidence");
  if (!conf) return conf.error();
  auto version = optional_member<std::string>(body, "analysisVersion");
  if (!version) return version.error();
  auto key = optional_member<std::string>(body, "key");
  if (!key) return key.error();
  u.bpm = *bpm;
  u.first_beat_sec = *first;
  u.confidence = *conf;
  u.analysis_version = *version;
  u.key = *key;
  if (auto it = body.find("grid"); it != body.end() && !it->is_null()) u.grid = *it;
  return u;
}

Result<std::vector<std::string>> unanalyzed_track_ids(Library& library, int64_t limit) {
  std::string exts;
  for (const char* e : kAnalysableExtensions) {
    if (!exts.empty()) exts += ',';
    exts += std::string("'") + e + "'";
  }
  // A null analysis_version means new or changed since its analysis, as upsert_track clears it.
  // Songs on unmounted drives are left out, and a cloud song counts only when its cloud_tracks row
  // has local_bytes. The newest additions come first, so a small limit yields those. SQLite reads
  // a negative limit as no limit.
  std::string sql =
      "SELECT t.id FROM tracks t JOIN volumes v ON v.id = t.volume_id\n"
      "  WHERE t.analysis_version IS NULL AND t.status = 'ok' AND v.mounted = 1 AND t.ext IN (" +
      exts +
      ")\n"
      "  AND (v.kind != 'cloud' OR EXISTS (SELECT 1 FROM cloud_tracks ct WHERE ct.track_id = t.id AND "
      "ct.local_bytes IS NOT NULL))\n"
      "  ORDER BY t.date_added DESC LIMIT ?1";
  auto conn = library.lock();
  auto st = conn->prepare(sql);
  if (!st) return st.error();
  st->bind(1, limit);
  std::vector<std::string> out;
  for (;;) {
    auto row = st->step();
    if (!row) return row.error();
    if (!*row) break;
    out.push_back(st->text(0));
  }
  return out;
}

// Absent fields reach COALESCE as null and keep what the row holds, so an update can be partial.
// One without analysisVersion leaves a null version null, and the song stays in
// unanalyzed_track_ids. analyzed_at is set regardless.
Result<bool> store_analysis(Library& library, std::string_view id, const AnalysisUpdate& u) {
  std::optional<std::string> grid;
  // With the `replace` handler, bytes that are not UTF-8 become U+FFFD; the default handler would
  // throw.
  if (u.grid && !u.grid->is_null()) grid = u.grid->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::optional<double> bpm;
  if (u.bpm && *u.bpm > 0.0) bpm = u.bpm;  // NaN fails the test too
  auto conn = library.lock();
  auto st = conn->prepare(
      "UPDATE tracks SET bpm = COALESCE(?2, bpm), first_beat_sec = COALESCE(?3, first_beat_sec),\n"
      "  bpm_confidence = COALESCE(?4, bpm_confidence), analysis_version = COALESCE(?5, analysis_version),\n"
      "  musical_key = COALESCE(?6, musical_key), grid_json = COALESCE(?7, grid_json), analyzed_at = ?8\n"
      "  WHERE id = ?1");
  if (!st) return st.error();
  st->bind(1, id)
      .bind(2, bpm)
      .bind(3, u.first_beat_sec)
      .bind(4, u.confidence)
      .bind(5, u.analysis_version)
      .bind(6, u.key)
      .bind(7, grid)
      .bind(8, now_unix_ms());
  if (auto r = st->run(); !r) return r.error();
  // SQLite counts matched rows even when no value differs, so false means that no song has this
  // id.
  return conn->changes() > 0;
}

// For example, id d_ab, size 4096 and time 1000 give "d_ab-1000-3e8-wf1-512.json".
std::string waveform_name(std::string_view id, int64_t file_size, int64_t mtime_ms) {
  return std::string(id) + "-" + hex(file_size) + "-" + hex(mtime_ms) + "-wf1-512.json";
}

// Uses the size and time in the row, not those on disk, so the name changes only when the row is
// rewritten.
Result<std::optional<std::string>> waveform_ref_for(Library& library, std::string_view id) {
  auto conn = library.lock();
  auto st = conn->prepare("SELECT file_size, mtime_ms FROM tracks WHERE id = ?1");
  if (!st) return st.error();
  auto row = st->bind(1, id).step();
  if (!row) return row.error();
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(waveform_name(id, st->int64(0), st->int64(1)));
}

std::filesystem::path waveform_path(const Library& library, std::string_view name) {
  return library.waveforms_dir() / std::string(name);
}

Result<std::optional<std::string>> read_waveform(Library& library, std::string_view id) {
  auto name = waveform_ref_for(library, id);
  if (!name) return name.error();
  if (!*name) return std::optional<std::string>();
  auto stored = stored_ref(*library.lock(), id);
  if (!stored) return stored.error();
  // Serves the file only if the row names exactly this waveform. After a changed size or time the
  // result is none until store_waveform runs again.
  if (!*stored || **stored != **name) return std::optional<std::string>();
  return os::read_file(waveform_path(library, **name));
}

// The file is written before the row names it, so a failed write leaves the row pointing at the
// earlier waveform. An unknown song gives false with nothing written, even when `bytes` is too
// large.
Result<bool> store_waveform(Library& library, std::string_view id, std::string_view bytes) {
  auto name = waveform_ref_for(library, id);
  if (!name) return name.error();
  if (!*name) return false;
  if (bytes.size() > kMaxWaveformBytes) return Error{"waveform too large"};
  // Through a temporary file and a rename: a failed write under the name
  // already stored must not leave a torn file for later reads.
  if (auto w = os::write_file_atomic(waveform_path(library, **name), bytes); !w) return w.error();
  std::optional<std::string> previous;
  {
    // The old name is read under the same lock as the update, so it is the very name being
    // replaced.
    auto conn = library.lock();
    auto prev = stored_ref(*conn, id);
    if (!prev) return prev.error();
    previous = std::move(*prev);
    auto up = conn->prepare("UPDATE tracks SET waveform_ref = ?2 WHERE id = ?1");
    if (!up) return up.error();
    if (auto r = up->bind(1, id).bind(2, **name).run(); !r) return r.error();
  }
  // When the name is unchanged, the write above already replaced the file, and removing it would
  // delete the new waveform. A failed removal is ignored, since the row no longer refers to that
  // file.
  if (previous && *previous != **name) {
    std::error_code ec;
    std::filesystem::remove(waveform_path(library, *previous), ec);
  }
  return true;
}

}  // namespace vt::library
