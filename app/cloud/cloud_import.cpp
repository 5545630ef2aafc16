/*
 * Turns drive listings into library rows and later changes what those rows keep on this PC. An
 * import writes a tracks row and a cloud_tracks row per accepted file under one library lock and
 * transaction, downloading nothing. Keeping and removing songs then work from those rows, the
 * copies on disk and the shared fetch queue. They take the library's lock and the queue's lock one
 * after the other, not nested, and spare the copy of a song that is on a deck.
 */
#include "app/cloud/cloud_import.h"

#include <openssl/sha.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "app/cloud/cloud_fetch.h"
#include "app/cloud/cloud_queue.h"
#include "app/state.h"
#include "vt-audio/engine/engine_ops.h"
#include "vt-library/cloud_tracks.h"
#include "vt-library/library.h"
#include "vt-library/path_text.h"
#include "vt-library/scan.h"
#include "vt-library/track.h"
#include "vt-library/track_writer.h"
#include "vt-library/volume_probe.h"

namespace vt::app {

namespace fs = std::filesystem;

namespace {

// On a conflict the stored rel_path, ext, volume and date_added stay, so a song renamed in the
// drive still points at the copy it has. The title follows the new name only while duration_ms is
// NULL; once a duration is stored, the library's title wins.
constexpr const char* kUpsertTrack =
    "INSERT INTO tracks (id, root_id, volume_id, rel_path, file_name, ext, title, file_size, mtime_ms, date_added, "
    "last_scanned, status)\n"
    "  VALUES (?1, NULL, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9, 'ok')\n"
    "  ON CONFLICT(id) DO UPDATE SET file_name = excluded.file_name, file_size = excluded.file_size,\n"
    "    mtime_ms = excluded.mtime_ms, last_scanned = excluded.last_scanned,\n"
    "    title = CASE WHEN duration_ms IS NULL THEN excluded.title ELSE title END";

// A second import overwrites resource_key and modified even with NULL, but a missing folder keeps
// the stored one. The offline flag and added_at are left alone, so importing again doesn't undo a
// choice to keep the song.
constexpr const char* kUpsertCloudTrack =
    "INSERT INTO cloud_tracks (track_id, provider, file_id, resource_key, folder, modified, added_at)\n"
    "  VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)\n"
    "  ON CONFLICT(track_id) DO UPDATE SET resource_key = excluded.resource_key, modified = excluded.modified,\n"
    "    folder = COALESCE(excluded.folder, folder)";

// The name's last component up to its last "." (the extension is known to
// exist, so the component has a "." past its first character).
std::string title_of(std::string_view name) {
  auto parts = library::split_path(name);
  if (parts.names.empty()) return std::string(name);
  const std::string& last = parts.names.back();
  return last.substr(0, last.rfind('.'));
}

// A signed decimal field of fixed width: an optional sign, then digits only.
std::optional<int64_t> read_field(std::string_view text, size_t at, size_t width) {
  if (at + width > text.size()) return std::nullopt;
  std::string_view f = text.substr(at, width);
  bool negative = false;
  if (!f.empty() && (f[0] == '+' || f[0] == '-')) {
    negative = f[0] == '-';
    f.remove_prefix(1);
  }
  // A lone sign has no digits left and must not read as 0.
  if (f.empty()) return std::nullopt;
  int64_t n = 0;
  for (char c : f) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return negative ? -n : n;
}

// Days from 1970-01-01 in the proleptic Gregorian calendar, counting years
// from March so the leap day ends the year.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  // January and February count as months 10 and 11 of the year before. For 1970-01-01 y becomes
  // 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 is 719468, so the final
  // subtraction gives day 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool contains(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

void dequeue(AppState& state, const std::string& id) {
  std::lock_guard lock(state.cloud.fetch.mu);
  auto& queue = state.cloud.fetch.value.queue;
  // Removes every occurrence, as the queue can hold an id more than once. A fetch already taken
  // off the queue is not stopped.
  queue.erase(std::remove(queue.begin(), queue.end(), id), queue.end());
}

// The song a file of the drive already is, by its file id exactly as given.
Result<std::optional<std::string>> known_cloud_track(library::Connection& conn, std::string_view provider,
                                                     const std::string& file_id) {
  // An error means the query failed; an empty optional means the drive's file has no song yet.
  auto st = conn.prepare("SELECT track_id FROM cloud_tracks WHERE provider = ?1 AND file_id = ?2");
  if (!st) return st.error();
  auto row = st->bind(1, provider).bind(2, file_id).step();
  if (!row) return row.error();
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(st->text(0));
}

}  // namespace

bool is_cloud_provider(std::string_view provider) {
  return provider == "google" || provider == "dropbox" || provider == "microsoft";
}

std::string cloud_cache_name(std::string_view provider, std::string_view file_id, std::string_view ext) {
  std::string input(provider);
  // The zero byte marks where the provider ends, so "ab" with "c" and "a" with "bc" hash
  // differently. Hashing also keeps the drive's own characters and letter case out of the file
  // name.
  input += '\0';
  input += file_id;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  for (int i = 0; i < 10; ++i) {
    name += kHex[digest[i] >> 4];
    name += kHex[digest[i] & 15];
  }
  name += '.';
  name += ext;
  return name;
}

int64_t cloud_modified_ms(std::string_view text) {
  if (text.size() < 19 || text[4] != '-' || text[10] != 'T') return 0;
  auto year = read_field(text, 0, 4), month = read_field(text, 5, 2), day = read_field(text, 8, 2);
  auto hour = read_field(text, 11, 2), minute = read_field(text, 14, 2), second = read_field(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return 0;
  int64_t ms = ((days_from_civil(*year, *month, *day) * 24 + *hour) * 60 + *minute) * 60000 + *second * 1000;
  // A text ending in Z finds the date's last hyphen at 7, which is below 19, and so counts as UTC.
  // "2024-03-01T01:30:00+02:00" has its sign at 19; two hours, 7200000 ms, are taken off, giving
  // 23:30 UTC on 29 February.
  size_t sign = text.find_last_of("+-");
  if (sign == std::string_view::npos || sign < 19) return ms;
  auto zone_hours = read_field(text, sign + 1, 2), zone_minutes = read_field(text, sign + 4, 2);
  if (!zone_hours || !zone_minutes) return ms;
  const int64_t offset = (*zone_hours * 60 + *zone_minutes) * 60000;
  return text[sign] == '+' ? ms - offset : ms + offset;
}

Result<std::vector<std::string>> import_cloud_entries(std::string_view provider, const std::vector<CloudEntry>& entries,
                                                      const fs::path& cache_dir, library::Library& library) {
  if (!is_cloud_provider(provider)) return Error{"Not a cloud drive the app knows."};
  const std::string volume_key = "cloud:" + std::string(provider);

  auto conn = library.lock();
  // Declared after the lock, so it is destroyed first: an early return rolls back while the
  // connection is still held.
  library::Transaction tx(*conn);
  if (auto begun = tx.begin(); !begun) return begun.error();
  library::VolumeInfo volume{volume_key, (cache_dir / std::string(provider)).string(),
                             library::cloud_provider_label(provider), library::VolumeKind::Cloud};
  auto volume_id = library::upsert_volume(*conn, volume);
  if (!volume_id) return volume_id.error();

  const int64_t now = library::now_unix_ms();
  std::vector<std::string> ids;
  for (const CloudEntry& entry : entries) {
    auto ext = library::file_extension(entry.name);
    if (!ext || !library::is_scannable_extension(*ext) || !is_cloud_file_id(entry.id)) continue;
    // The lookup sees rows written earlier in this transaction, so a file listed twice updates one
    // song and its id is returned twice.
    auto known = known_cloud_track(*conn, provider, entry.id);
    if (!known) return known.error();
    std::string id;
    if (*known) {
      id = std::move(**known);
    } else {
      // A drive's file ids differ by letter case alone: the id keeps it.
      auto fresh = library::unused_track_id(*conn, volume_key, entry.id);
      if (!fresh) return fresh.error();
      id = std::move(*fresh);
    }
    {
      auto st = conn->prepare(kUpsertTrack);
      if (!st) return st.error();
      st->bind(1, id)
          .bind(2, *volume_id)
          .bind(3, cloud_cache_name(provider, entry.id, *ext))
          .bind(4, entry.name)
          .bind(5, *ext)
          .bind(6, title_of(entry.name))
          .bind(7, entry.size.value_or(0))
          .bind(8, entry.modified ? cloud_modified_ms(*entry.modified) : int64_t(0))
          .bind(9, now);
      if (auto r = st->run(); !r) return r.error();
    }
    {
      auto st = conn->prepare(kUpsertCloudTrack);
      if (!st) return st.error();
      st->bind(1, id)
          .bind(2, provider)
          .bind(3, entry.id)
          .bind(4, entry.resource_key)
          .bind(5, entry.folder)
          .bind(6, entry.modified)
          .bind(7, now);
      if (auto r = st->run(); !r) return r.error();
    }
    ids.push_back(id);
  }
  if (auto committed = tx.commit(); !committed) return committed.error();
  return ids;
}

std::vector<std::string> deck_track_ids(const audio::AudioEngine& engine) {
  std::vector<std::string> ids;
  if (!engine.state) return ids;
  for (const auto& row : audio::deck_diagnostics_locked(engine).decks)
    if (row.key) ids.push_back(*row.key);
  return ids;
}

KeepCounts keep_cloud_offline(const AppHandle& app, const std::vector<std::string>& ids, bool on) {
  KeepCounts counts;
  if (!app.state || !app.state->library) return counts;
  AppState& state = *app.state;
  library::Library& lib = *state.library;
  // Read once before the loop, so the whole batch is judged by the decks as they were at the
  // start.
  const std::vector<std::string> in_use = deck_track_ids(state.audio);
  for (const std::string& id : ids) {
    auto found = library::cloud_track_by_id(lib, id);
    if (!found || !*found) continue;
    const library::CloudTrackRow& row = **found;
    {
      auto conn = lib.lock();
      auto st = conn->prepare("UPDATE cloud_tracks SET offline = ?2 WHERE track_id = ?1");
      if (st) {
        st->bind(1, id).bind(2, int64_t(on ? 1 : 0));
        if (st->run() && conn->changes() == 1) ++counts.changed;
      }
    }
    if (on) {
      if (row.local_bytes && is_plain_file(row.path)) continue;
      std::lock_guard lock(state.cloud.fetch.mu);
      auto& queue = state.cloud.fetch.value.queue;
      if (std::find(queue.begin(), queue.end(), id) == queue.end()) {
        queue.push_back(id);
        ++counts.queued;
      }
    } else {
      // The waiting download is dropped even when no copy exists yet, so the task doesn't fetch a
      // song that is no longer kept.
      dequeue(state, id);
      // A song on a deck keeps both its file and its record, so the two still agree.
      if (row.local_bytes && !contains(in_use, id)) {
        // The error code overload keeps a failed deletion from throwing. The record is cleared
        // afterwards, so the next use of the song downloads it again.
        std::error_code ec;
        fs::remove(row.path, ec);
        (void)library::record_cloud_fetch(lib, id, std::nullopt);
        ++counts.removed;
      }
    }
  }
  lib.bump_rev();
  start_cloud_fetch_task(app);
  return counts;
}

uint64_t remove_cloud_tracks(AppState& state, const std::vector<std::string>& ids) {
  if (!state.library) return 0;
  library::Library& lib = *state.library;
  const std::vector<std::string> in_use = deck_track_ids(state.audio);
  for (const std::string& id : ids) {
    // Copies go first because their path comes from the row that the second pass deletes.
    auto found = library::cloud_track_by_id(lib, id);
    if (found && *found && !contains(in_use, id)) {
      std::error_code ec;
      fs::remove((**found).path, ec);
    }
    dequeue(state, id);
  }

  // No transaction: rows deleted before an error stay deleted.
  uint64_t removed = 0;
  bool failed = false;
  {
    auto conn = lib.lock();
    auto run = [&](const char* sql, const std::string& id) {
      auto st = conn->prepare(sql);
      return st && st->bind(1, id).run();
    };
    for (const std::string& id : ids) {
      // Three outcomes: empty is a database error and ends the pass, false is an id that is no
      // cloud song and is skipped, true goes on to the deletes. An id given twice reads as false
      // the second time.
      std::optional<bool> known;
      if (auto st = conn->prepare("SELECT 1 FROM cloud_tracks WHERE track_id = ?1")) {
        if (auto row = st->bind(1, id).step()) known = *row;
      }
      if (!known) {
        failed = true;
        break;
      }
      if (!*known) continue;
      if (!run("DELETE FROM cloud_tracks WHERE track_id = ?1", id) || !run("DELETE FROM tracks WHERE id = ?1", id)) {
        failed = true;
        break;
      }
      // The count covers the last statement only, the delete from tracks, so the order of the two
      // deletes matters for the result.
      removed += uint64_t(conn->changes());
    }
  }
  lib.bump_rev();
  return failed ? 0 : removed;
}

}  // namespace vt::app
