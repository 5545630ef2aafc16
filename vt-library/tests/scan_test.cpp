// Scanning generated folder trees: what a first scan, a rescan and each kind
// of change on disk count and leave in the catalogue.
#include <thread>

#include "scan_fixtures.h"
#include "vt-library/scan_walker.h"
#include "vt-library/schema.h"
#include "vt-library/track.h"

namespace vt::library {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// The rescan can skip the tag reader because a row whose size and write time still match its file
// counts as unchanged. `scan` sets `tag_reads` back to 0 at its start, so each check below covers
// one scan.
TEST(FolderScan, FirstScanAddsMusicFilesThenUnchangedRescanReadsNothing) {
  ScanFixture f;
  f.file("a.mp3");
  f.file("Sub/b.FLAC", "longer file");
  f.file("Sub/Deeper/c.opus");
  f.file("notes.txt");
  f.file("README");
  f.file("cover.jpg");

  auto first = f.scan();
  EXPECT_EQ(first.state, "reading");  // the final phase is the worker's to set
  EXPECT_EQ(counts(first), (Counts{3, 0, 0, 0, 0}));
  EXPECT_EQ(first.files_found, 3u);
  EXPECT_EQ(first.processed, 3u);
  EXPECT_EQ(first.current, "");
  EXPECT_EQ(f.tag_reads, 3);
  EXPECT_EQ(sql_value(*f.lib, "SELECT last_scan_files || ',' || last_scan_errors FROM roots WHERE id = 1"), "3,0");
  std::string b = f.id_at("Music/Sub/b.FLAC");
  // A new row's id is worked out from the volume key and the path on the drive. A later move keeps
  // the row and its id, so an id need not match the song's present path.
  EXPECT_EQ(b, track_id_for("serial:00000001", "Music/Sub/b.FLAC"));
  // The extension is stored in lower case while `rel_path` keeps the letters found on disk.
  EXPECT_EQ(f.col(b, "ext"), "flac");
  EXPECT_EQ(f.col(b, "file_size"), "11");
  EXPECT_EQ(f.col(b, "mtime_ms"), std::to_string(kBaseMtime));
  EXPECT_EQ(f.col(b, "root_id"), "1");

  // The 5 is a marker no real scan time equals: it must be gone after the rescan, which shows that
  // unchanged rows get a new `last_scanned` too.
  sql(*f.lib, "UPDATE tracks SET last_scanned = 5");
  auto again = f.scan();
  EXPECT_EQ(counts(again), (Counts{0, 0, 3, 0, 0}));
  EXPECT_EQ(again.processed, 3u);
  EXPECT_EQ(f.tag_reads, 0);
  EXPECT_EQ(f.count("last_scanned = 5"), 0);
}

TEST(FolderScan, ChangesOnDiskGiveExactCounts) {
  struct Case {
    const char* name;
    std::function<void(ScanFixture&)> change;
    // The order is added, updated, unchanged, moved, missing. So {0, 0, 2, 1, 0} means b.mp3 and
    // c.wav were left alone and a.mp3 was matched to its new place.
    Counts expected;
  } cases[] = {
      // A move keeps the file's name (letter case aside): a new name is a new song.
      {"renamed", [](ScanFixture& f) { f.move("a.mp3", "renamed.mp3"); }, {1, 0, 2, 0, 1}},
      {"moved to a sub-folder", [](ScanFixture& f) { f.move("a.mp3", "Sets/2024/a.mp3"); }, {0, 0, 2, 1, 0}},
      {"renamed with another case of name", [](ScanFixture& f) { f.move("a.mp3", "Other/A.MP3"); }, {0, 0, 2, 1, 0}},
      {"deleted", [](ScanFixture& f) { fs::remove(f.music / "a.mp3"); }, {0, 0, 2, 0, 1}},
      {"edited (size)", [](ScanFixture& f) { f.file("a.mp3", "new content!"); }, {0, 1, 2, 0, 0}},
      {"touched (write time)", [](ScanFixture& f) { f.file("a.mp3", "0123456789", kBaseMtime + 1); }, {0, 1, 2, 0, 0}},
      {"renamed and edited", [](ScanFixture& f) {
         // With a different name there is nothing to tie x.mp3 to the old row, so this counts as
         // one song missing and one added, not as a move.
         fs::remove(f.music / "a.mp3");
         f.file("x.mp3", "edited");
       }, {1, 0, 2, 0, 1}},
      {"copied", [](ScanFixture& f) { f.file("copy/a.mp3"); }, {1, 0, 3, 0, 0}},
      {"moved out of the folder", [](ScanFixture& f) {
         // The file stays on the same drive but above Music, where the scan doesn't list it, so
         // its row ends as missing.
         fs::rename(f.music / "a.mp3", f.mount / "a.mp3");
       }, {0, 0, 2, 0, 1}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own library and folder, so one change can't leak into the counts of the
    // next.
    ScanFixture f;
    f.file("a.mp3");
    f.file("b.mp3", "bbbbbbbbbb", kBaseMtime + 7);
    f.file("Sub/c.wav");
    f.scan();
    std::string a = f.id_at("Music/a.mp3");
    // These values stand in for earlier work on the songs. A row that is kept still has them,
    // which tells a real move from a new row written for the same file.
    sql(*f.lib, "UPDATE tracks SET analysis_version = 'v3', date_added = 42");
    c.change(f);
    auto s = f.scan();
    EXPECT_EQ(counts(s), c.expected);
    // The row is looked up by the id it had before the change. Finding it under that id with
    // another path proves the row itself was carried over.
    if (c.expected.moved) {
      EXPECT_EQ(f.col(a, "analysis_version"), "v3");
      EXPECT_EQ(f.col(a, "date_added"), "42");
      EXPECT_NE(f.col(a, "rel_path"), "Music/a.mp3");
      EXPECT_EQ(f.col(a, "status"), "ok");
      EXPECT_EQ(f.count("status = 'missing'"), 0);
    }
    // Changed size or write time keeps the id but clears the analysis, since that was made from
    // the earlier content. `sql_value` gives a null column as the text "NULL".
    if (c.expected.updated) {
      EXPECT_EQ(f.col(a, "analysis_version"), "NULL");
    }
    if (c.expected.missing) {
      EXPECT_EQ(f.col(a, "status"), "missing");
    }
    // b.mp3 is untouched in every case, so its analysis must survive whatever happens to a.mp3.
    EXPECT_EQ(f.col(f.id_at("Music/b.mp3"), "analysis_version"), "v3");
  }
}

TEST(FolderScan, EachVanishedRowIsTakenOverOnce) {
  ScanFixture f;
  f.file("one/x.mp3");
  f.file("two/x.mp3");
  f.scan();
  fs::remove_all(f.music / "one");
  fs::remove_all(f.music / "two");
  // This file fits both vanished rows equally well: same name, size and write time. It may claim
  // one of them, and the other must end as missing; which one is claimed is left open here.
  f.file("three/x.mp3");
  auto s = f.scan();
  EXPECT_EQ(counts(s), (Counts{0, 0, 0, 1, 1}));
  EXPECT_EQ(f.count("status = 'missing'"), 1);
  EXPECT_EQ(f.count("status = 'ok' AND rel_path = 'Music/three/x.mp3'"), 1);
}

TEST(FolderScan, RowsInEveryStateComeBackRight) {
  ScanFixture f;
  f.unreadable = {"bad.mp3"};
  f.file("back.mp3");
  f.file("bad.mp3");
  auto first = f.scan();
  // A failed tag read doesn't drop the song: its row is written as unreadable with the error text,
  // and the scan goes on.
  EXPECT_EQ(first.errors, 1u);
  std::string bad = f.id_at("Music/bad.mp3");
  EXPECT_EQ(f.col(bad, "status"), "unreadable");
  EXPECT_EQ(f.col(bad, "scan_error"), "cannot read bad.mp3");
  ASSERT_EQ(first.error_samples.size(), 1u);
  EXPECT_EQ(first.error_samples[0].path, (f.music / "bad.mp3").string());

  // An unreadable file that did not change is not read again.
  auto second = f.scan();
  EXPECT_EQ(counts(second), (Counts{0, 0, 2, 0, 0}));
  EXPECT_EQ(f.tag_reads, 0);

  // A missing song whose file is back unchanged is rewritten as present.
  std::string back = f.id_at("Music/back.mp3");
  // The file is parked outside the drive's folder. A rename keeps size and write time, so on its
  // return nothing but the row's missing status differs.
  fs::rename(f.music / "back.mp3", f.dir / "back.mp3");
  EXPECT_EQ(counts(f.scan()), (Counts{0, 0, 1, 0, 1}));
  fs::rename(f.dir / "back.mp3", f.music / "back.mp3");
  // The returned file counts as updated although its content is the same, because its row has to
  // change from missing to ok. The one unchanged song is bad.mp3.
  EXPECT_EQ(counts(f.scan()), (Counts{0, 1, 1, 0, 0}));
  EXPECT_EQ(f.col(back, "status"), "ok");
}

TEST(FolderScan, SongsKnownOutsideTheFolderAreTakenIn) {
  ScanFixture f;
  f.file("solo.mp3");
  f.file("Case.mp3");
  f.scan();
  std::string solo = f.id_at("Music/solo.mp3");
  std::string cased = f.id_at("Music/Case.mp3");
  sql(*f.lib, "UPDATE tracks SET root_id = NULL WHERE id = '" + solo + "'");  // added on its own
  // No scan runs between the two renames, so the next one sees just Case.mp3 turned into CASE.mp3
  // in the same folder.
  f.move("Case.mp3", "tmp.mp3");
  f.move("tmp.mp3", "CASE.mp3");
  // Taking a song into the folder and correcting the letter case of its path both count as
  // unchanged. The rows are still rewritten, as the next checks show, but no tags are read.
  EXPECT_EQ(counts(f.scan()), (Counts{0, 0, 2, 0, 0}));
  EXPECT_EQ(f.col(solo, "root_id"), "1");
  EXPECT_EQ(f.col(cased, "rel_path"), "Music/CASE.mp3");
  EXPECT_EQ(f.tag_reads, 0);
}

TEST(FolderScan, HiddenAndSystemFoldersBelowTheFolderAreNeverListed) {
  ScanFixture f;
  for (const char* rel : {"$RECYCLE.BIN/a.mp3", ".git/b.mp3", "node_modules/c.mp3", "NODE_MODULES/d.mp3",
                          "System Volume Information/e.mp3", "sub/.hidden/f.mp3"}) {
    f.file(rel);
  }
  f.file("kept/g.mp3");
  f.file("kept/.dotfile.mp3");  // only folders are skipped by name
  auto s = f.scan();
  EXPECT_EQ(s.files_found, 2u);

  // Songs known there from before end as missing.
  sql(*f.lib, "INSERT INTO tracks (id, root_id, volume_id, rel_path, file_name, ext, file_size, mtime_ms, "
              "date_added, last_scanned) VALUES ('d_old', 1, 1, 'Music/.git/b.mp3', 'b.mp3', 'mp3', 10, 1, 1, 1)");
  // The file .git/b.mp3 does exist on disk. Its row goes missing because the walk never enters
  // that folder, so a skipped folder counts the same as a deleted one.
  EXPECT_EQ(f.scan().missing, 1u);

  // The same names on the chosen folder itself do not stop its scan.
  sql(*f.lib, "UPDATE roots SET rel_path = 'Music/.git' WHERE id = 1");
  // The row's `rel_path` and the target's `root_path` must name the same folder, so both are
  // changed. `scan_root` is called directly because `scan` builds its own target for Music.
  ScanTarget t = f.target();
  t.root_path = f.music / ".git";
  reset_scan_state(f.lib->scan_state(), 1);
  auto r = scan_root(t, f.lib->scan_state(), ScanClock::now());
  ASSERT_TRUE(r) << r.error_text();
  EXPECT_EQ(f.lib->scan_state().files_found.load(), 1u);
}

TEST(FolderScan, ErrorsAreAllCountedAndTheFirstFiftyKept) {
  ScanFixture f;
  for (int i = 0; i < 55; ++i) {
    // Starting at 100 gives every name three digits, so name order equals number order and the
    // first error kept is that of bad100.mp3.
    std::string name = "bad" + std::to_string(100 + i) + ".mp3";
    f.unreadable.insert(name);
    f.file(name);
  }
  auto s = f.scan();
  EXPECT_EQ(s.errors, 55u);
  ASSERT_EQ(s.error_samples.size(), 50u);
  EXPECT_EQ(s.error_samples[0].error, "cannot read bad100.mp3");
  EXPECT_EQ(sql_value(*f.lib, "SELECT last_scan_errors FROM roots WHERE id = 1"), "55");
}

TEST(FolderScan, FolderThatIsGoneOrRowThatIsGoneFailsWithTheirTexts) {
  ScanFixture f;
  ScanTarget t = f.target();
  t.root_path = f.music / "nowhere";
  auto gone = scan_root(t, f.lib->scan_state(), ScanClock::now());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error_text(), (f.music / "nowhere").string() + " isn't available");

  f.file("a.mp3");
  // A path that exists but is a file is refused with the same text as a missing folder.
  t.root_path = f.music / "a.mp3";
  auto file = scan_root(t, f.lib->scan_state(), ScanClock::now());
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error_text(), (f.music / "a.mp3").string() + " isn't available");

  t = f.target();
  // The folder is there this time, so the scan gets as far as the database and fails on the
  // missing row. It must leave no songs behind, although a.mp3 was there to be found.
  t.root_id = 99;
  auto no_row = scan_root(t, f.lib->scan_state(), ScanClock::now());
  ASSERT_FALSE(no_row);
  EXPECT_EQ(no_row.error_text(), "library database: Query returned no rows");
  EXPECT_EQ(f.count("1"), 0);
}

TEST(FolderScan, BatchesOfFourHundredAreCommittedAsTheyFill) {
  ScanFixture f;
  for (int i = 0; i < 401; ++i) f.file("f" + std::to_string(1000 + i) + ".mp3");
  std::vector<int> visible;  // rows the main connection sees at each read
  // The count runs on the library's own connection, which sees just what the scan has committed.
  // At the 400th read (index 399) that is still nothing; at the 401st the first full batch is
  // visible. The last song is committed when the scan ends.
  f.on_read = [&](const fs::path&) { visible.push_back(f.count("1")); };
  f.scan();
  ASSERT_EQ(visible.size(), 401u);
  EXPECT_EQ(visible[0], 0);
  EXPECT_EQ(visible[399], 0);
  EXPECT_EQ(visible[400], 400);
  EXPECT_EQ(f.count("1"), 401);
}

// A scan that writes at least a thousand songs, and at least as many as the
// catalogue held, sets the search indexes aside while it writes and builds
// them again when it ends, cancelled or not; its rows are those of a scan
// that kept the indexes in step.
TEST(FolderScan, ManyNewSongsAreWrittenWithTheSearchIndexesSetAside) {
  struct Case {
    const char* name;
    int held;  // songs of another folder already in the catalogue
    bool cancel;
    bool aside;
  } cases[] = {
      {"into an empty catalogue", 0, false, true},
      {"into a catalogue holding more", 1001, false, false},
      {"cancelled half way", 0, true, true},
  };
  std::vector<std::string> rows_of_each;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScanFixture f;
    for (int i = 0; i < 1000; ++i) f.file("Artist " + std::to_string(i % 10) + "/f" + std::to_string(i) + ".mp3");
    // 1001 held songs are one more than the 1000 new ones, just enough to keep the indexes in
    // place. They lie under Other and have no `root_id`, so they stay out of the row comparison
    // below.
    for (int i = 0; i < c.held; ++i) {
      sql(*f.lib, "INSERT INTO tracks (id, volume_id, rel_path, file_name, ext, file_size, mtime_ms, date_added, "
                  "last_scanned) VALUES ('d_held" + std::to_string(i) + "', 1, 'Other/" + std::to_string(i) +
                  ".mp3', 'x.mp3', 'mp3', 1, 1, 1, 1)");
    }
    auto search_indexes = [&] {
      int n = 0;
      for (const char* name : kSearchIndexes)
        n += sql_value(*f.lib, std::string("SELECT COUNT(*) FROM sqlite_master WHERE name = '") + name + "'") == "1";
      return n;
    };
    const int all = int(std::size(kSearchIndexes));
    // The start value of -1 matches neither expected result, so a scan that never reads a file
    // can't pass by accident.
    int during = -1, reads = 0;
    f.on_read = [&](const fs::path&) {
      if (reads++ == 0) during = search_indexes();
      // Cancel is set inside the 500th read. That song is still written before the scan stops,
      // hence exactly 500 rows: one batch of 400 and a part batch of 100.
      if (c.cancel && reads == 500) f.lib->scan_state().cancel = true;
    };
    reset_scan_state(f.lib->scan_state(), 1);
    auto r = scan_root(f.target(), f.lib->scan_state(), ScanClock::now());
    ASSERT_TRUE(r) << r.error_text();
    // The result is true for a finished scan and false for a cancelled one; a cancel is not an
    // error.
    EXPECT_EQ(*r, !c.cancel);
    EXPECT_EQ(during, c.aside ? 0 : all);
    EXPECT_EQ(search_indexes(), all);
    EXPECT_EQ(f.count("rel_path LIKE 'Music/%'"), c.cancel ? 500 : 1000);
    // Sorting by id makes the joined text comparable between runs. `last_scanned` and `date_added`
    // are left out because they depend on when the scan ran.
    rows_of_each.push_back(sql_value(*f.lib, "SELECT group_concat(id || rel_path || file_name || title || status || "
                                             "root_id || file_size || mtime_ms, '|') FROM (SELECT * FROM tracks "
                                             "WHERE rel_path LIKE 'Music/%' ORDER BY id)"));
  }
  // The third case is not compared, since the cancelled scan holds half the songs.
  EXPECT_EQ(rows_of_each[0], rows_of_each[1]);
}

TEST(FolderScan, WalkErrorTextsNameThePath) {
  EXPECT_EQ(walk_error_text("/m/x", std::make_error_code(std::errc::permission_denied)),
            "IO error for operation on /m/x: Permission denied");
  EXPECT_EQ(walk_error_text("", std::make_error_code(std::errc::permission_denied)), "Permission denied");
  // The byte \xff can't occur in UTF-8, so it is replaced by U+FFFD, the three bytes EF BF BD, and
  // the rest of the name is kept.
  EXPECT_EQ(name_text("ok \xff name"), "ok \xEF\xBF\xBD name");
  ScanState s;
  for (int i = 0; i < 60; ++i) record_walk_error(s, "/m/x", "broken");
  EXPECT_EQ(s.errors.load(), 60u);
  EXPECT_EQ(s.error_samples.size(), 50u);
}

TEST(FolderScan, ScannableExtensionsAreExactLowerCaseNames) {
  for (const char* e : {"mp3", "wav", "aif", "m4a", "mp4", "aac", "ogg", "oga", "wma", "flac", "aiff", "opus"}) {
    EXPECT_TRUE(is_scannable_extension(e)) << e;
  }
  // The match is exact, so callers must lower the case first, as the scan does for b.FLAC.
  for (const char* e : {"MP3", "txt", "", "mp", "flac "}) EXPECT_FALSE(is_scannable_extension(e)) << e;
}

TEST(ScanSteering, PauseDuringListingHoldsTheClockAndCancelEndsTheWaitAtOnce) {
  ScanFixture f;
  f.file("a.mp3");
  ScanState& s = f.lib->scan_state();
  reset_scan_state(s, 1);
  s.pause = true;
  Result<bool> result = false;
  auto started = ScanClock::now();
  std::thread scan([&] { result = scan_root(f.target(), s, started); });
  ASSERT_TRUE(eventually([&] { return s.phase.load() == uint8_t(ScanPhase::Paused); }));
  EXPECT_EQ(scan_status_snapshot(s).state, "paused");
  // The elapsed time must stand still while paused, even though 400 ms pass on the real clock.
  uint64_t held = s.elapsed_ms.load();
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(s.elapsed_ms.load(), held);

  auto cancel_at = ScanClock::now();
  s.cancel = true;
  scan.join();
  EXPECT_LT(ScanClock::now() - cancel_at, 1s);  // one 150 ms nap at most, on a busy machine
  ASSERT_TRUE(result) << result.error_text();
  EXPECT_FALSE(*result);
  EXPECT_EQ(f.count("1"), 0);
  // Once the wait ends, the time spent paused is included after all: the final value covers the
  // 400 ms sleep.
  EXPECT_GE(s.elapsed_ms.load(), 400u);
}

TEST(ScanSteering, ResumeGoesBackToTheSamePhase) {
  ScanState s;
  auto started = ScanClock::now();
  for (ScanPhase phase : {ScanPhase::Listing, ScanPhase::Reading}) {
    s.phase = uint8_t(phase);
    s.pause = true;
    // `scan_checkpoint` blocks its caller while paused, so a second thread has to clear the flag,
    // and does so after it has seen the Paused phase.
    std::thread resume([&] {
      while (s.phase.load() != uint8_t(ScanPhase::Paused)) std::this_thread::sleep_for(1ms);
      s.pause = false;
    });
    EXPECT_TRUE(scan_checkpoint(s, started));
    resume.join();
    EXPECT_EQ(s.phase.load(), uint8_t(phase));
  }
  s.cancel = true;
  EXPECT_FALSE(scan_checkpoint(s, started));
}

TEST(ScanSteering, PauseDuringReadingCommitsFirstSoOtherWritersGoOn) {
  ScanFixture f;
  for (int i = 0; i < 5; ++i) f.file("f" + std::to_string(i) + ".mp3");
  ScanState& s = f.lib->scan_state();
  // The pause is set during the second read. f1.mp3 is still written before the scan waits, so two
  // rows are visible: f0 and f1.
  f.on_read = [&](const fs::path& p) {
    if (p.filename() == "f1.mp3") s.pause = true;
  };
  reset_scan_state(s, 1);
  Result<bool> result = false;
  std::thread scan([&] { result = scan_root(f.target(), s, ScanClock::now()); });
  ASSERT_TRUE(eventually([&] { return s.phase.load() == uint8_t(ScanPhase::Paused); }));
  EXPECT_EQ(f.count("1"), 2);  // the batch so far was committed before the wait
  auto write_at = ScanClock::now();
  // This write uses another connection to the same database. If the scan still held its write
  // transaction open, the update would have to wait for it or fail.
  sql(*f.lib, "UPDATE roots SET display_path = 'elsewhere' WHERE id = 1");
  EXPECT_LT(ScanClock::now() - write_at, 2s);
  EXPECT_EQ(scan_status_snapshot(s).current, "Music/f1.mp3");
  s.pause = false;
  scan.join();
  ASSERT_TRUE(result) << result.error_text();
  EXPECT_TRUE(*result);
  EXPECT_EQ(f.count("1"), 5);
}

TEST(ScanSteering, CancelDuringReadingKeepsWrittenSongsAndMarksNothing) {
  ScanFixture f;
  for (int i = 0; i < 5; ++i) f.file("f" + std::to_string(i) + ".mp3");
  // This row has no file on disk, so a full scan would mark it missing. A cancelled scan must not,
  // because it can't tell a vanished file from one it hasn't reached.
  sql(*f.lib, "INSERT INTO tracks (id, root_id, volume_id, rel_path, file_name, ext, file_size, mtime_ms, "
              "date_added, last_scanned) VALUES ('d_old', 1, 1, 'Music/gone.mp3', 'gone.mp3', 'mp3', 10, 1, 1, 1)");
  ScanState& s = f.lib->scan_state();
  f.on_read = [&](const fs::path& p) {
    if (p.filename() == "f2.mp3") s.cancel = true;
  };
  reset_scan_state(s, 1);
  auto r = scan_root(f.target(), s, ScanClock::now());
  ASSERT_TRUE(r) << r.error_text();
  EXPECT_FALSE(*r);
  // f0, f1 and f2 are kept: the song being read when the cancel came is written too.
  EXPECT_EQ(f.count("id != 'd_old'"), 3);
  EXPECT_EQ(f.col("d_old", "status"), "ok");
  EXPECT_EQ(sql_value(*f.lib, "SELECT last_scan_at FROM roots WHERE id = 1"), "NULL");
  EXPECT_EQ(scan_status_snapshot(s).current, "Music/f2.mp3");
}

TEST(ScanStatus, SnapshotJsonHasThePageKeys) {
  ScanState s;
  reset_scan_state(s, 7);
  s.files_found = 3;
  record_scan_error(s, "/m/a.mp3", "bad");
  {
    // `message` is a string shared between threads, so it is written under `message_mu`, unlike
    // the atomic counters.
    std::lock_guard lock(s.message_mu);
    s.message = "failed text";
  }
  auto j = scan_snapshot_json(scan_status_snapshot(s));
  // The whole text is compared, so a renamed, missing or extra key fails the test. Keys come out
  // in alphabetical order.
  EXPECT_EQ(j.dump(), R"({"added":0,"current":"","elapsedMs":0,"errorSamples":[{"error":"bad","path":"/m/a.mp3"}],)"
                      R"("errors":1,"filesFound":3,"message":"failed text","missing":0,"moved":0,"processed":0,)"
                      R"("rootId":7,"state":"listing","unchanged":0,"updated":0})");
  // Values outside the named phases read as idle, so a stray number never yields an invalid text.
  for (uint8_t v : {0, 7, 200}) EXPECT_STREQ(scan_phase_text(v), "idle");
  EXPECT_STREQ(scan_phase_text(6), "failed");
}

}  // namespace
}  // namespace vt::library

namespace vt::library {
namespace {

using namespace testing;

TEST(FolderScan, RealFilesAreReadWithTheirTags) {
  ScanFixture f;
  if (!make_audio(f.music / "Set" / "tone.mp3", "-metadata title='Tone' -metadata artist='Sine' -c:a libmp3lame")) {
    GTEST_SKIP() << "no ffmpeg encoder";
  }
  // Files are picked by extension, so this one is listed as music and fails in the tag reader. The
  // scan as a whole still succeeds with one error.
  f.file("Set/broken.mp3", "not audio at all");
  ScanTarget t = f.target();
  t.read_tags = nullptr;  // the library's own reader
  reset_scan_state(f.lib->scan_state(), 1);
  auto r = scan_root(t, f.lib->scan_state(), ScanClock::now());
  ASSERT_TRUE(r) << r.error_text();
  EXPECT_EQ(f.lib->scan_state().errors.load(), 1u);
  std::string tone = f.id_at("Music/Set/tone.mp3");
  // `col` pastes its second argument into the SELECT, so an expression joining several columns
  // works as well as a plain name.
  EXPECT_EQ(f.col(tone, "title || '|' || artist || '|' || status"), "Tone|Sine|ok");
  EXPECT_EQ(f.col(f.id_at("Music/Set/broken.mp3"), "status"), "unreadable");
}

}  // namespace
}  // namespace vt::library
