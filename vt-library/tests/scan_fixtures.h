// A library with one fixed drive mounted at a temporary folder and one chosen
// folder on it ("Music"), generated music files with set write times, and a
// scan run with a counting tag reader.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "fixtures.h"
#include "vt-library/scan.h"

namespace vt::library::testing {

inline constexpr int64_t kBaseMtime = 1'700'000'000'000;

struct ScanFixture : FakeLibrary {
  fs::path mount = dir / "drive";
  fs::path music = mount / "Music";
  std::atomic<int> tag_reads{0};
  std::set<std::string> unreadable;  // file names whose tags fail
  std::function<void(const fs::path&)> on_read;  // runs inside each tag read

  ScanFixture() {
    fs::create_directories(music);
    sql(*lib, "INSERT INTO volumes (id, volume_key, kind, last_mount, mounted) VALUES (1, 'serial:00000001', "
              "'fixed', '" + mount.string() + "', 1)");
    sql(*lib, "INSERT INTO roots (id, volume_id, rel_path, display_path, added_at) VALUES (1, 1, 'Music', '" +
                  music.string() + "', 1)");
  }

  // A music file below the folder: `bytes` decide its size, `mtime_ms` its write time.
  void file(const std::string& rel, const std::string& bytes = "0123456789", int64_t mtime_ms = kBaseMtime) {
    fs::path p = music / rel;
    write_bytes(p, bytes);
    set_mtime(p, mtime_ms);
  }
  static void set_mtime(const fs::path& p, int64_t mtime_ms) {
    timeval tv[2];
    tv[0].tv_sec = tv[1].tv_sec = mtime_ms / 1000;
    tv[0].tv_usec = tv[1].tv_usec = (mtime_ms % 1000) * 1000;
    ASSERT_EQ(::utimes(p.c_str(), tv), 0);
  }
  void move(const std::string& from, const std::string& to) {
    fs::create_directories((music / to).parent_path());
    fs::rename(music / from, music / to);
  }

  ScanTarget target() {
    ScanTarget t;
    t.db_path = lib->db_path();
    t.root_id = 1;
    t.volume_id = 1;
    t.volume_key = "serial:00000001";
    t.root_path = music;
    t.read_tags = [this](const fs::path& p) -> Result<FileTags> {
      tag_reads++;
      if (on_read) on_read(p);
      std::string name = p.filename().string();
      if (unreadable.count(name)) return Error{"cannot read " + name};
      FileTags tags;
      tags.title = p.stem().string();
      tags.artist = "Artist";
      tags.codec = "mp3";
      return tags;
    };
    return t;
  }

  // Runs one scan the way the scan worker does; the snapshot after it.
  ScanSnapshot scan(Result<bool>* result = nullptr) {
    tag_reads = 0;
    reset_scan_state(lib->scan_state(), 1);
    auto r = scan_root(target(), lib->scan_state(), ScanClock::now());
    EXPECT_TRUE(r) << r.error_text();
    if (result) *result = r;
    return scan_status_snapshot(lib->scan_state());
  }

  std::string col(const std::string& id, const std::string& column) {
    return sql_value(*lib, "SELECT " + column + " FROM tracks WHERE id = '" + id + "'");
  }
  std::string id_at(const std::string& rel_path) {
    return sql_value(*lib, "SELECT id FROM tracks WHERE rel_path = '" + rel_path + "'");
  }
  int count(const std::string& where) {
    return std::stoi(sql_value(*lib, "SELECT COUNT(*) FROM tracks WHERE " + where));
  }
};

// Waits until `pred` holds, for at most `limit` (a loaded machine can make a
// scan of thousands of files take several seconds).
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

struct Counts {
  uint64_t added, updated, unchanged, moved, missing;
};

inline Counts counts(const ScanSnapshot& s) { return {s.added, s.updated, s.unchanged, s.moved, s.missing}; }

inline bool operator==(const Counts& a, const Counts& b) {
  return a.added == b.added && a.updated == b.updated && a.unchanged == b.unchanged && a.moved == b.moved &&
         a.missing == b.missing;
}

inline std::ostream& operator<<(std::ostream& os, const Counts& c) {
  return os << "{added " << c.added << ", updated " << c.updated << ", unchanged " << c.unchanged << ", moved "
            << c.moved << ", missing " << c.missing << "}";
}

}  // namespace vt::library::testing
