#include "vt-library/scan.h"

#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "os/json_values.h"
#include "vt-library/connection.h"
#include "vt-library/library.h"
#include "vt-library/path_text.h"
#include "vt-library/schema.h"
#include "vt-library/scan_walker.h"
#include "vt-library/track.h"
#include "vt-library/track_writer.h"

namespace vt::library {

namespace fs = std::filesystem;

bool is_scannable_extension(std::string_view ext) {
  static constexpr std::string_view kTypes[] = {"mp3", "wav", "aif", "m4a",  "mp4",  "aac",
                                                 "ogg", "oga", "wma", "flac", "aiff", "opus"};
  for (auto t : kTypes) {
    if (t == ext) return true;
  }
  return false;
}

const char* scan_phase_text(uint8_t phase) {
  switch (ScanPhase(phase)) {
    case ScanPhase::Listing: return "listing";
    case ScanPhase::Reading: return "reading";
    case ScanPhase::Paused: return "paused";
    case ScanPhase::Done: return "done";
    case ScanPhase::Cancelled: return "cancelled";
    case ScanPhase::Failed: return "failed";
    default: return "idle";
  }
}

ScanSnapshot scan_status_snapshot(ScanState& s) {
  ScanSnapshot out;
  out.state = scan_phase_text(s.phase.load());
  out.root_id = s.root_id.load();
  out.files_found = s.files_found.load();
  out.processed = s.processed.load();
  out.added = s.added.load();
  out.updated = s.updated.load();
  out.unchanged = s.unchanged.load();
  out.moved = s.moved.load();
  out.missing = s.missing.load();
  out.errors = s.errors.load();
  out.elapsed_ms = s.elapsed_ms.load();
  std::lock_guard current(s.current_mu);
  out.current = s.current;
  std::lock_guard samples(s.error_samples_mu);
  out.error_samples = s.error_samples;
  std::lock_guard message(s.message_mu);
  out.message = s.message;
  return out;
}

nlohmann::json scan_snapshot_json(const ScanSnapshot& s) {
  nlohmann::json samples = nlohmann::json::array();
  for (const auto& e : s.error_samples) samples.push_back({{"error", e.error}, {"path", e.path}});
  nlohmann::json j;
  j["state"] = s.state;
  j["rootId"] = s.root_id;
  j["filesFound"] = s.files_found;
  j["processed"] = s.processed;
  j["added"] = s.added;
  j["updated"] = s.updated;
  j["unchanged"] = s.unchanged;
  j["moved"] = s.moved;
  j["missing"] = s.missing;
  j["errors"] = s.errors;
  j["elapsedMs"] = s.elapsed_ms;
  j["current"] = s.current;
  j["errorSamples"] = std::move(samples);
  j["message"] = os::or_null(s.message);
  return j;
}

namespace {

uint64_t ms_since(ScanClock::time_point started_at) {
  auto now = ScanClock::now();
  if (now < started_at) return 0;
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(now - started_at).count());
}

}  // namespace

bool scan_checkpoint(ScanState& s, ScanClock::time_point started_at) {
  uint8_t before = s.phase.load();
  while (s.pause.load() && !s.cancel.load()) {
    s.phase.store(uint8_t(ScanPhase::Paused));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  if (s.phase.load() == uint8_t(ScanPhase::Paused)) {
    // A checkpoint that found the scan already paused has no phase of its own
    // to go back to; the reading phase is the only one that outlives a file.
    s.phase.store(before == uint8_t(ScanPhase::Paused) ? uint8_t(ScanPhase::Reading) : before);
  }
  s.elapsed_ms.store(ms_since(started_at));
  return !s.cancel.load();
}

void record_scan_error(ScanState& s, const fs::path& path, std::string_view message) {
  s.errors.fetch_add(1);
  std::lock_guard lock(s.error_samples_mu);
  if (s.error_samples.size() < ScanState::kMaxErrorSamples) {
    s.error_samples.push_back({name_text(path.native()), std::string(message)});
  }
}

void record_walk_error(ScanState& s, const fs::path& path, std::string_view walk_error) {
  record_scan_error(s, path, walk_error);
}

void reset_scan_state(ScanState& s, int64_t root_id) {
  for (auto* c : {&s.files_found, &s.processed, &s.added, &s.updated, &s.unchanged, &s.moved,
                  &s.missing, &s.errors, &s.elapsed_ms}) {
    c->store(0);
  }
  s.root_id.store(root_id);
  s.pause.store(false);
  s.cancel.store(false);
  {
    std::lock_guard lock(s.error_samples_mu);
    s.error_samples.clear();
  }
  {
    std::lock_guard lock(s.message_mu);
    s.message.reset();
  }
  {
    std::lock_guard lock(s.current_mu);
    s.current.clear();
  }
  s.phase.store(uint8_t(ScanPhase::Listing));
}

namespace {

// The error of an unreadable song stored without one.
constexpr const char* kUnreadableText = "the file could not be read";

struct ListedFile {
  fs::path path;
  std::string rel_path;
  std::string key;  // the rel_path lower-cased, once the listing is done
  std::string ext;
  FileFacts facts;
};

struct KnownRow {
  std::string id;
  std::string rel_path;
  int64_t file_size = 0;
  int64_t mtime_ms = 0;
  std::string status;
  std::string file_name;
  std::optional<int64_t> root_id;
  std::optional<std::string> scan_error;
};

struct MoveKey {
  std::string name;
  int64_t size;
  int64_t mtime;
  bool operator==(const MoveKey&) const = default;
};

struct MoveKeyHash {
  size_t operator()(const MoveKey& k) const {
    size_t h = std::hash<std::string>()(k.name);
    h ^= std::hash<int64_t>()(k.size) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= std::hash<int64_t>()(k.mtime) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
  }
};

// The unchanged test: the known row has the file's size and write time and
// is not missing.
bool unchanged(const KnownRow& k, const ListedFile& f) {
  return uint64_t(k.file_size) == f.facts.size && k.mtime_ms == mtime_ms_of(f.facts.modified) &&
         k.status != "missing";
}

bool skipped_dir_name(std::string_view name) {
  if (!name.empty() && (name[0] == '$' || name[0] == '.')) return true;
  auto iequals = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      auto lo = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
      if (lo(a[i]) != lo(b[i])) return false;
    }
    return true;
  };
  return iequals(name, "node_modules") || iequals(name, "System Volume Information");
}

// Writing at least this many songs, and at least as many as the catalogue
// held, a scan builds the search indexes once at its end instead of keeping
// them in step: its time per song then stays flat as the catalogue grows.
constexpr size_t kBulkWrites = 1000;

// The search indexes dropped for a scan, built again from their own
// statements when it ends however it ends, each in a transaction of its own so
// that other writers wait for one index at a time (a scan that never ends, its
// process gone, leaves the next open of the catalogue to build them).
// Meanwhile the scan's connection copies its log into the database file only
// once the log holds as many pages as the page cache, and once more at the
// end: every batch rewrites pages all over the song-id index, so a checkpoint
// at SQLite's usual thousand pages copied those same pages again every few
// batches, at a cost per song that grew with the songs written.
class SearchIndexesSetAside {
 public:
  explicit SearchIndexesSetAside(Connection& conn) : conn_(conn) {}
  ~SearchIndexesSetAside() { (void)restore(); }
  SearchIndexesSetAside(const SearchIndexesSetAside&) = delete;
  SearchIndexesSetAside& operator=(const SearchIndexesSetAside&) = delete;

  Status set_aside() {
    for (const char* name : kSearchIndexes) {
      {
        auto st = conn_.prepare("SELECT sql FROM sqlite_master WHERE type = 'index' AND name = ?1");
        if (!st) return st.error();
        auto row = st->bind(1, name).step();
        if (!row) return row.error();
        if (!*row) continue;
        creates_.push_back(st->text(0));
      }
      if (auto r = conn_.exec(std::string("DROP INDEX ") + name); !r) return r;
    }
    bulk_ = true;
    return conn_.exec("PRAGMA wal_autocheckpoint = 16384");
  }
  Status restore() {
    Status result;
    for (const auto& sql : creates_) {
      if (auto r = conn_.exec(sql); !r && result) result = r;
    }
    creates_.clear();
    if (bulk_) {
      bulk_ = false;
      // Passive: it waits for no reader or writer of the catalogue.
      for (const char* sql : {"PRAGMA wal_checkpoint(PASSIVE)", "PRAGMA wal_autocheckpoint = 1000"}) {
        if (auto r = conn_.exec(sql); !r && result) result = r;
      }
    }
    return result;
  }

 private:
  Connection& conn_;
  std::vector<std::string> creates_;
  bool bulk_ = false;
};

// The names' own bytes: a Linux file name need not be UTF-8, and two names
// that only differ where they are not must stay two songs that each open.
std::string make_rel_path(const std::string& root_rel, const fs::path& root, const fs::path& path) {
  fs::path below = path.lexically_relative(root);
  if (below.empty()) below = path;
  std::string out = root_rel;
  for (const auto& part : below) {
    if (part == "/" || part.empty()) continue;
    if (!out.empty()) out += '/';
    out += part.native();
  }
  return out;
}

}  // namespace

Result<bool> scan_root(const ScanTarget& target, ScanState& state, ScanClock::time_point started_at) {
  const fs::path& root = target.root_path;
  {
    std::error_code ec;
    if (!fs::is_directory(fs::status(root, ec)) || ec) {
      return Error{name_text(root.native()) + " isn't available"};
    }
  }
  auto opened = open_library_db(target.db_path);
  if (!opened) return opened.error();
  Connection& conn = **opened;

  std::string root_rel;
  {
    auto st = conn.prepare("SELECT rel_path FROM roots WHERE id = ?1");
    if (!st) return st.error();
    auto row = st->bind(1, target.root_id).step();
    if (!row) return row.error();
    if (!*row) return Error{"library database: Query returned no rows"};
    root_rel = st->text(0);
  }

  // Listing.
  std::vector<ListedFile> listed;
  WalkHooks hooks;
  hooks.enter = [](std::string_view name, int depth) { return depth < 1 || !skipped_dir_name(name); };
  hooks.visit = [&](const WalkEntry& e) {
    if (!scan_checkpoint(state, started_at)) return false;
    if (e.type == WalkEntryType::Error) {
      record_walk_error(state, e.path.empty() ? root : e.path, e.error);
      return true;
    }
    if (e.type != WalkEntryType::File) return true;
    auto ext = file_extension(e.path.native());
    if (!ext || !is_scannable_extension(*ext)) return true;
    if (!e.facts) {
      record_walk_error(state, e.path, e.error);
      return true;
    }
    listed.push_back({e.path, make_rel_path(root_rel, root, e.path), {}, *ext, *e.facts});
    state.files_found.store(listed.size());
    return true;
  };
  if (!walk_folder(root, hooks)) return false;

  // Known rows of the drive inside the folder.
  std::string prefix = root_rel.empty() ? "" : rel_path_key(root_rel) + "/";
  std::unordered_map<std::string, KnownRow> known;
  {
    auto st = conn.prepare(
        "SELECT id, rel_path, file_size, mtime_ms, status, file_name, root_id, scan_error FROM tracks "
        "WHERE volume_id = ?1");
    if (!st) return st.error();
    st->bind(1, target.volume_id);
    for (;;) {
      auto row = st->step();
      if (!row) return row.error();
      if (!*row) break;
      KnownRow k{st->text(0), st->text(1), st->int64(2), st->int64(3), st->text(4), st->text(5),
                 st->is_null(6) ? std::nullopt : std::optional<int64_t>(st->int64(6)),
                 st->is_null(7) ? std::nullopt : std::optional<std::string>(st->text(7))};
      std::string key = rel_path_key(k.rel_path);
      if (!prefix.empty() && key.compare(0, prefix.size(), prefix) != 0) continue;
      known[std::move(key)] = std::move(k);
    }
  }
  std::unordered_set<std::string> seen;
  seen.reserve(listed.size());
  for (auto& f : listed) {
    f.key = rel_path_key(f.rel_path);
    seen.insert(f.key);
  }
  std::unordered_map<MoveKey, std::string, MoveKeyHash> move_candidates;
  for (const auto& [key, row] : known) {
    if (seen.count(key)) continue;
    move_candidates[MoveKey{unicode_lower(row.file_name), row.file_size, row.mtime_ms}] = row.id;
  }
  std::unordered_set<std::string> moved_ids;

  // Reading.
  state.phase.store(uint8_t(ScanPhase::Reading));
  SearchIndexesSetAside indexes(conn);
  {
    size_t writes = 0;
    for (const auto& f : listed) {
      auto k = known.find(f.key);
      writes += k == known.end() || !unchanged(k->second, f);
    }
    int64_t held = 0;
    if (writes >= kBulkWrites) {
      auto songs = conn.prepare("SELECT COALESCE(SUM(songs), 0) FROM track_counts");
      if (!songs) return songs.error();
      auto row = songs->step();
      if (!row) return row.error();
      held = *row ? songs->int64(0) : 0;
    }
    // (The count's statement has gone back to the cache: an index cannot be
    // dropped while a statement of the connection is part way.)
    if (writes >= kBulkWrites && int64_t(writes) >= held) {
      if (auto r = indexes.set_aside(); !r) return r.error();
    }
  }
  // The scan's one open transaction, renewed as it goes.
  Transaction batch(conn);
  if (auto r = batch.begin(); !r) return r.error();
  int writes = 0;
  const auto& read_tags = target.read_tags ? target.read_tags : read_file_tags;
  for (const auto& f : listed) {
    // A pause must not keep the write lock: other writers of the catalogue
    // would time out with "database is locked" while the scan sleeps.
    if (state.pause.load() && !state.cancel.load()) {
      if (auto r = batch.renew(); !r) return r.error();
      writes = 0;
    }
    if (!scan_checkpoint(state, started_at)) {
      if (auto r = batch.commit(); !r) return r.error();
      if (auto r = indexes.restore(); !r) return r.error();
      return false;
    }
    {
      std::lock_guard lock(state.current_mu);
      state.current = f.rel_path;
    }
    const std::string& key = f.key;
    int64_t mtime = mtime_ms_of(f.facts.modified);
    auto known_it = known.find(key);
    if (known_it != known.end()) {
      const KnownRow& k = known_it->second;
      if (unchanged(k, f)) {
        if (k.root_id != target.root_id || k.rel_path != f.rel_path) {
          auto st = conn.prepare("UPDATE tracks SET root_id = ?2, rel_path = ?3 WHERE id = ?1");
          if (!st) return st.error();
          if (auto r = st->bind(1, k.id).bind(2, target.root_id).bind(3, f.rel_path).run(); !r) return r.error();
        }
        // Not read again, and still as broken as the scan that read it found
        // it: the folder's count and samples of unreadable files keep it.
        if (k.status == "unreadable") record_scan_error(state, f.path, k.scan_error.value_or(kUnreadableText));
        state.unchanged.fetch_add(1);
        state.processed.fetch_add(1);
        continue;
      }
    }
    std::string id;
    bool from_move = false;
    if (known_it == known.end()) {
      auto node = move_candidates.extract(
          MoveKey{unicode_lower(name_text(f.path.filename().native())), int64_t(f.facts.size), mtime});
      if (!node.empty()) {
        id = node.mapped();
        auto st = conn.prepare("UPDATE tracks SET rel_path = ?2 WHERE id = ?1");
        if (!st) return st.error();
        if (auto r = st->bind(1, id).bind(2, f.rel_path).run(); !r) return r.error();
        moved_ids.insert(id);
        state.moved.fetch_add(1);
        from_move = true;
      }
    }
    if (!from_move && known_it != known.end()) {
      id = known_it->second.id;
    } else if (!from_move) {
      // A song moved away keeps the id its old path gave it; a new file at
      // that path must not take it over.
      auto fresh = unused_track_id(conn, target.volume_key, key);
      if (!fresh) return fresh.error();
      id = std::move(*fresh);
    }
    TrackWrite w;
    w.id = id;
    w.root_id = target.root_id;
    w.volume_id = target.volume_id;
    w.rel_path = f.rel_path;
    w.file_path = f.path;
    w.ext = f.ext;
    w.facts = f.facts;
    auto tags = read_tags(f.path);
    if (tags) {
      if (tags->damage) {
        record_scan_error(state, f.path, *tags->damage);
        w.scan_error = tags->damage;
      }
      w.tags = std::move(*tags);
    } else {
      record_scan_error(state, f.path, tags.error_text());
      w.scan_error = tags.error_text();
    }
    auto is_new = upsert_track(conn, w);
    if (!is_new) return is_new.error();
    if (!from_move) (*is_new ? state.added : state.updated).fetch_add(1);
    state.processed.fetch_add(1);
    if (++writes > 399) {
      if (auto r = batch.renew(); !r) return r.error();
      writes = 0;
    }
  }

  // End of reading.
  for (const auto& [key, row] : known) {
    if (seen.count(key) || moved_ids.count(row.id) || row.status == "missing") continue;
    auto st = conn.prepare("UPDATE tracks SET status = 'missing' WHERE id = ?1");
    if (!st) return st.error();
    if (auto r = st->bind(1, row.id).run(); !r) return r.error();
    state.missing.fetch_add(1);
  }
  {
    auto st = conn.prepare("UPDATE tracks SET last_scanned = ?2 WHERE root_id = ?1 AND status != 'missing'");
    if (!st) return st.error();
    if (auto r = st->bind(1, target.root_id).bind(2, now_unix_ms()).run(); !r) return r.error();
  }
  {
    auto st = conn.prepare(
        "UPDATE roots SET last_scan_at = ?2, last_scan_ms = ?3, last_scan_files = ?4, last_scan_errors = ?5 "
        "WHERE id = ?1");
    if (!st) return st.error();
    st->bind(1, target.root_id)
        .bind(2, now_unix_ms())
        .bind(3, int64_t(ms_since(started_at)))
        .bind(4, int64_t(listed.size()))
        .bind(5, int64_t(state.errors.load()));
    if (auto r = st->run(); !r) return r.error();
  }
  if (auto r = batch.commit(); !r) return r.error();
  if (auto r = indexes.restore(); !r) return r.error();
  {
    std::lock_guard lock(state.current_mu);
    state.current.clear();
  }
  return true;
}

}  // namespace vt::library
