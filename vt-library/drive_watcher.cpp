/*
 * Brings the non-cloud drive rows of the catalogue into line with a list of the drives present
 * now. The watcher thread calls start once, then sleeps and ticks in turn; a tick compares the
 * drive set's signature with the last one and, on a difference, lists the volumes, updates the
 * rows that differ and raises the revision if a row changed. The remembered signature has no lock
 * of its own, so a watcher belongs to one thread.
 */
#include "vt-library/drive_watcher.h"

#include <chrono>
#include <optional>
#include <thread>

#include "vt-library/library.h"

namespace vt::library {

namespace {

struct StoredDrive {
  std::string key;
  int64_t mounted;
  std::optional<std::string> last_mount;
};

}  // namespace

Result<bool> refresh_volume_mounts(Library& library, const std::vector<VolumeInfo>& mounted) {
  auto conn = library.lock();
  // The rows are copied out first, so the SELECT is finished and its statement is back in the
  // cache before the updates run.
  std::vector<StoredDrive> rows;
  {
    auto st = conn->prepare("SELECT volume_key, mounted, last_mount FROM volumes WHERE kind != 'cloud'");
    if (!st) return st.error();
    for (;;) {
      auto row = st->step();
      if (!row) return row.error();
      if (!*row) break;
      StoredDrive d{st->text(0), st->int64(1), std::nullopt};
      if (!st->is_null(2)) d.last_mount = st->text(2);
      rows.push_back(std::move(d));
    }
  }
  bool changed = false;
  for (const auto& row : rows) {
    const VolumeInfo* found = nullptr;
    for (const auto& v : mounted)
      if (v.volume_key == row.key) {
        found = &v;
        break;
      }
    if (found) {
      // A drive already stored at this mount path is skipped, so its last_seen_at stays as it was
      // and it doesn't count as a change.
      if (row.mounted == 1 && row.last_mount == found->mount) continue;
      // COALESCE keeps the stored label when the drive reports none.
      auto st = conn->prepare(
          "UPDATE volumes SET mounted = 1, last_mount = ?2, label = COALESCE(?3, label), "
          "last_seen_at = ?4 WHERE volume_key = ?1");
      if (!st) return st.error();
      st->bind(1, row.key).bind(2, found->mount).bind(3, found->label).bind(4, now_unix_ms());
      if (auto r = st->run(); !r) return r.error();
      changed = true;
    } else if (row.mounted == 1) {
      auto st = conn->prepare("UPDATE volumes SET mounted = 0 WHERE volume_key = ?1");
      if (!st) return st.error();
      if (auto r = st->bind(1, row.key).run(); !r) return r.error();
      changed = true;
    }
  }
  return changed;
}

DriveWatcher::DriveWatcher(std::shared_ptr<Library> library) : library_(std::move(library)) {}

void DriveWatcher::refresh() {
  // The probe runs without the library's lock; errors wait for the next change.
  auto list = library_->volume_probe().list_mounted_volumes();
  auto changed = refresh_volume_mounts(*library_, list);
  if (changed && *changed) library_->bump_rev();
}

void DriveWatcher::start() {
  refresh();
  last_ = library_->volume_probe().volumes().drive_set_signature();
}

void DriveWatcher::tick() {
  std::string now = library_->volume_probe().volumes().drive_set_signature();
  if (now != last_) refresh();
  last_ = now;
}

void drive_watch_thread(std::shared_ptr<Library> library, const std::function<bool()>& sleep) {
  DriveWatcher watcher(std::move(library));
  watcher.start();
  for (;;) {
    if (sleep) {
      if (!sleep()) return;
    } else {
      std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    watcher.tick();
  }
}

}  // namespace vt::library
