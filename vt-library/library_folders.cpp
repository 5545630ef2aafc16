/*
 * Changes which folders and songs the catalogue holds, and counts the songs. Adding a folder
 * resolves its drive, writes the rows in one transaction and then queues a scan that finds the
 * songs; adding files stores each song at once, with no scan. Removing a folder must first stop
 * its scan, because a scan writes through a connection of its own that the library's lock does not
 * hold back. File checks, tag reading and waiting happen outside the lock, and the change counter
 * is raised after the writes, once the lock is released.
 */
#include "vt-library/library_folders.h"

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <thread>

#include "vt-library/library.h"
#include "vt-library/path_text.h"
#include "vt-library/scan.h"
#include "vt-library/scan_queue.h"
#include "vt-library/scan_walker.h"
#include "vt-library/track.h"
#include "vt-library/track_writer.h"
#include "vt-library/volume_probe.h"
#include "vt-library/waveform_store.h"

namespace vt::library {

namespace fs = std::filesystem;

namespace {

// A library folder of the drive as it stood before the insert. The key serves only for comparing,
// so "Music" and "music" count as one folder; the display path is for the refusal text.
struct RootListing {
  int64_t id = 0;
  std::string key;  // rel_path in full lower case
  std::string display_path;
};

// E contains K: the same folder, the drive's top folder, or a parent at a
// whole component.
bool folder_contains(const std::string& outer, const std::string& inner) {
  // The "/" test keeps "music" from containing "musical", while "music/rock" passes. The size test
  // comes before the index, so the character read is inside the string.
  return outer == inner || outer.empty() || (inner.starts_with(outer) && inner.size() > outer.size() &&
                                             inner[outer.size()] == '/');
}


// Inserts the folder and merges the folders inside it; the caller's
// transaction is open. Gives the new id, or the refusal with `refused` set.
Result<int64_t> insert_root(Connection& conn, int64_t volume_id, const std::string& rel_path,
                            const std::string& display_path, bool& refused) {
  // Read before the insert, so the new row is not in the list. Otherwise a drive's top folder,
  // whose empty key matches every entry in the merge below, would merge and delete itself.
  std::vector<RootListing> roots;
  {
    auto st = conn.prepare("SELECT id, rel_path, display_path FROM roots WHERE volume_id = ?1");
    if (!st) return st.error();
    st->bind(1, volume_id);
    for (;;) {
      auto row = st->step();
      if (!row) return row.error();
      if (!*row) break;
      roots.push_back({st->int64(0), unicode_lower(st->text(1)), st->text(2)});
    }
  }
  std::string key = unicode_lower(rel_path);
  for (const auto& r : roots) {
    if (folder_contains(r.key, key)) {
      refused = true;
      return Error{"That folder is already in your library (" + r.display_path + ")."};
    }
  }
  {
    auto st = conn.prepare("INSERT INTO roots (volume_id, rel_path, display_path, added_at) VALUES (?1, ?2, ?3, ?4)");
    if (!st) return st.error();
    st->bind(1, volume_id).bind(2, rel_path).bind(3, display_path).bind(4, now_unix_ms());
    if (auto r = st->run(); !r) return r.error();
  }
  // Taken straight after the insert, on the same connection, before another insert can replace the
  // value.
  int64_t new_id = sqlite3_last_insert_rowid(conn.handle());
  // Equal keys were refused above, so only folders strictly inside are left to merge. Adding
  // "music" when "music/rock" is a library folder gives the songs of "music/rock" the new id, then
  // deletes its row; "musical" stays. The songs move first, so none is left naming a deleted
  // folder.
  for (const auto& r : roots) {
    if (!(key.empty() || (r.key.starts_with(key) && r.key.size() > key.size() && r.key[key.size()] == '/')))
      continue;
    {
      auto st = conn.prepare("UPDATE tracks SET root_id = ?1 WHERE root_id = ?2");
      if (!st) return st.error();
      st->bind(1, new_id).bind(2, r.id);
      if (auto run = st->run(); !run) return run.error();
    }
    auto st = conn.prepare("DELETE FROM roots WHERE id = ?1");
    if (!st) return st.error();
    st->bind(1, r.id);
    if (auto run = st->run(); !run) return run.error();
  }
  return new_id;
}

// A ".." would be stored as a name of its own, so the same folder or file
// would enter the library a second time under another relative path.
bool has_parent_step(const std::string& path) {
  auto parts = split_path(path);
  return std::find(parts.names.begin(), parts.names.end(), "..") != parts.names.end();
}

// The id alone does not tell, since it stays set after a scan is done, cancelled or failed. A
// paused scan counts as busy because it will go on writing.
bool scanning_folder(ScanState& state, int64_t root_id) {
  auto phase = ScanPhase(state.phase.load());
  bool busy = phase == ScanPhase::Listing || phase == ScanPhase::Reading || phase == ScanPhase::Paused;
  return busy && state.root_id.load() == root_id;
}

}  // namespace

Result<int64_t> add_library_folder(const std::shared_ptr<Library>& library, const std::string& path) {
  std::error_code ec;
  if (has_parent_step(path) || !fs::is_directory(fs::status(path, ec)) || ec)
    return Error{"That folder doesn't exist or can't be opened."};
  auto resolved = resolve_volume_path(library->volume_probe(), path);
  if (!resolved) return Error{"Couldn't identify the drive that folder is on."};

  int64_t new_id = 0;
  {
    auto conn = library->lock();
    // Immediate mode takes SQLite's write lock at the start, so no other connection can add a
    // folder between the containment check and the insert.
    Transaction tx(*conn, Transaction::Mode::immediate);
    if (auto b = tx.begin(); !b) return b.error();
    auto volume_id = upsert_volume(*conn, resolved->volume);
    if (!volume_id) return volume_id.error();
    bool refused = false;
    // The relative path is stored as resolved, while the display path has invalid UTF-8 replaced
    // and is only for showing.
    auto inserted = insert_root(*conn, *volume_id, resolved->rel_path, name_text(path), refused);
    if (!inserted) {
      // A refused folder keeps its drive recorded; a database failure undoes all.
      if (refused) {
        if (auto c = tx.commit(); !c) return c.error();
      }
      return inserted.error();
    }
    if (auto c = tx.commit(); !c) return c.error();
    new_id = *inserted;
  }
  // The lock went with the block above; queueing is an operation of its own and must not run under
  // it.
  library->bump_rev();
  queue_scan(library, new_id);
  return new_id;
}

namespace {

// The song already at the path keeps its id (a song moved there by a scan
// carries the id of where it was); a path no row holds gets an unused one.
Result<std::string> id_for_path(Connection& conn, std::string_view volume_key, int64_t volume_id,
                                const std::string& rel_path) {
  auto st = conn.prepare("SELECT id FROM tracks WHERE volume_id = ?1 AND rel_path = ?2");
  if (!st) return st.error();
  auto row = st->bind(1, volume_id).bind(2, rel_path).step();
  if (!row) return row.error();
  if (*row) return st->text(0);
  return unused_track_id(conn, volume_key, rel_path_key(rel_path));
}

}  // namespace

Result<std::vector<std::string>> add_files(Library& library, const std::vector<std::string>& paths,
                                           const TagReader& read_tags) {
  std::vector<std::string> ids;
  for (const std::string& path : paths) {
    auto ext = file_extension(path);
    // The checks on the text come first, so the disk is not asked about a path that its name
    // already rules out.
    if (!ext || !is_scannable_extension(*ext) || has_parent_step(path)) continue;
    std::error_code ec;
    auto st = fs::status(path, ec);
    if (ec || !fs::is_regular_file(st)) continue;
    auto resolved = resolve_volume_path(library.volume_probe(), path);
    if (!resolved) continue;
    // Failing to read size and write time ends the whole run, but failing to read tags does not:
    // the song is then stored without them.
    auto facts = file_facts(path);
    if (!facts) return facts.error();
    std::optional<FileTags> tags;
    if (auto t = read_tags(path)) tags = std::move(t).value();

    // No folder id is set here, which is what makes a new song belong to no folder.
    TrackWrite write;
    write.rel_path = resolved->rel_path;
    write.file_path = path;
    write.ext = *ext;
    write.facts = *facts;
    write.tags = std::move(tags);
    {
      // The lock is taken anew for each file, after its tags are read, so slow reading does not
      // hold up other operations. No transaction spans the list, so earlier songs stay when a
      // later one fails.
      auto conn = library.lock();
      auto volume_id = upsert_volume(*conn, resolved->volume);
      if (!volume_id) return volume_id.error();
      write.volume_id = *volume_id;
      auto id = id_for_path(*conn, resolved->volume.volume_key, *volume_id, write.rel_path);
      if (!id) return id.error();
      write.id = std::move(*id);
      if (auto r = upsert_track(*conn, write); !r) return r.error();
    }
    ids.push_back(std::move(write.id));
  }
  library.bump_rev();
  return ids;
}

Result<int64_t> remove_root(Library& library, int64_t root_id, std::chrono::milliseconds wait) {
  // Out of the queue first, so no new scan of it starts while we wait.
  unqueue_scan(library, root_id);
  ScanState& scan = library.scan_state();
  if (scanning_folder(scan, root_id)) {
    // The scan sees this at its next checkpoint, once per file, and a paused scan leaves its sleep
    // loop for it.
    scan.cancel.store(true);
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (scanning_folder(scan, root_id)) {
      // Nothing has been deleted at this point, but the folder is already out of the queue and the
      // request to cancel stands.
      if (std::chrono::steady_clock::now() >= deadline) return Error{kFolderStillScanning};
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Collected before the delete, which takes away the rows that hold the names.
  std::vector<std::string> waveforms;
  {
    auto conn = library.lock();
    auto st = conn->prepare("SELECT waveform_ref FROM tracks WHERE root_id = ?1 AND waveform_ref IS NOT NULL");
    if (!st) return st.error();
    st->bind(1, root_id);
    for (;;) {
      auto row = st->step();
      if (!row) return row.error();
      if (!*row) break;
      waveforms.push_back(st->text(0));
    }
  }
  int64_t removed = 0;
  {
    auto conn = library.lock();
    {
      auto st = conn->prepare("DELETE FROM tracks WHERE root_id = ?1");
      if (!st) return st.error();
      st->bind(1, root_id);
      if (auto r = st->run(); !r) return r.error();
      // Read before the next delete, whose own count would replace it.
      removed = conn->changes();
    }
    auto st = conn->prepare("DELETE FROM roots WHERE id = ?1");
    if (!st) return st.error();
    st->bind(1, root_id);
    if (auto r = st->run(); !r) return r.error();
  }
  for (const std::string& name : waveforms) {
    // Only names inside the waveform folder; the stored text is never a path.
    if (name.empty() || name == ".." || name.find('/') != std::string::npos) continue;
    // The files go last, so a database failure returns with them still in place. An error here is
    // ignored: a file already gone must not fail a removal that the catalogue has made.
    std::error_code ec;
    fs::remove(waveform_path(library, name), ec);
  }
  library.bump_rev();
  return removed;
}

Result<TrackCounts> track_counts(Library& library) {
  auto conn = library.lock();
  TrackCounts counts;
  {
    // Songs are grouped first, so the join to drives handles a few groups, not each song. With 10
    // songs on a mounted drive, 2 of them missing, and 5 on an unmounted one, total is 15 and
    // available is 8. COALESCE turns the NULL sum of an empty library into 0.
    auto st = conn->prepare(
        "SELECT COALESCE(SUM(g.n), 0), COALESCE(SUM(CASE WHEN g.status <> 'missing' AND v.mounted = 1 "
        "THEN g.n ELSE 0 END), 0) FROM (SELECT volume_id, status, COUNT(*) AS n FROM tracks "
        "GROUP BY volume_id, status) g JOIN volumes v ON v.id = g.volume_id");
    if (!st) return st.error();
    auto row = st->step();
    if (!row) return row.error();
    if (*row) {
      counts.total = st->int64(0);
      counts.available = st->int64(1);
    }
  }
  // Counts missing songs and unmounted drives too, so this can exceed the available count.
  auto st = conn->prepare("SELECT COUNT(*) FROM tracks WHERE COALESCE(bpm, tag_bpm) IS NOT NULL");
  if (!st) return st.error();
  auto row = st->step();
  if (!row) return row.error();
  if (*row) counts.with_bpm = st->int64(0);
  return counts;
}

}  // namespace vt::library
