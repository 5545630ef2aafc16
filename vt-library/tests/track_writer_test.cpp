// Writing a song file's row: what a rewrite replaces, keeps and marks stale.
#include <chrono>
#include <thread>

#include "fixtures.h"
#include "vt-library/track_writer.h"

namespace vt::library {
namespace {

using namespace testing;
using std::chrono::milliseconds;
using Clock = std::chrono::system_clock;

// A library with one mounted drive at /m, holding the folders with ids 5 and 6, so that writes can
// name a drive and folder that exist. song() builds a write, write() stores it and col() reads a
// column back.
struct Writer : FakeLibrary {
  Writer() {
    sql(*lib, "INSERT INTO volumes (id, volume_key, last_mount, mounted) VALUES (1, 'serial:00000001', '/m', 1)");
    sql(*lib, "INSERT INTO roots (id, volume_id, rel_path, display_path, added_at) VALUES "
              "(5, 1, 'A', '/m/A', 1), (6, 1, 'B', '/m/B', 1)");
  }
  // Size and time are the parameters because the tests vary them to play an edited file. The id
  // stays the same, so repeated writes meet the same row. No root_id is set, as for a song added
  // by hand.
  TrackWrite song(uint64_t size = 1000, int64_t mtime_ms = 1'700'000'000'000) {
    TrackWrite w;
    w.id = "d_0000000000000001";
    w.volume_id = 1;
    w.rel_path = "A/Set/Song.MP3";
    w.file_path = "/m/A/Set/Song.MP3";
    w.ext = "mp3";
    w.facts = {size, Clock::time_point(milliseconds(mtime_ms))};
    FileTags t;
    t.title = "Song";
    t.artist = "Artist";
    t.codec = "mp3";
    t.tag_bpm = 124.0;
    t.duration_ms = 180000;
    w.tags = t;
    return w;
  }
  Result<bool> write(const TrackWrite& w) {
    auto conn = lib->lock();
    return upsert_track(*conn, w);
  }
  std::string col(const char* c) {
    return sql_value(*lib, std::string("SELECT ") + c + " FROM tracks WHERE id = 'd_0000000000000001'");
  }
  // Fills the result columns by plain SQL, without the writer under test. There is no WHERE, so it
  // marks all songs in the library.
  void analyse() {
    sql(*lib, "UPDATE tracks SET analysis_version = 'v3', bpm = 125.5, musical_key = '8A', grid_json = '[]', "
              "waveform_ref = 'wf', first_beat_sec = 0.1, bpm_confidence = 0.9, analyzed_at = 7");
  }
};

TEST(TrackWrite, FirstWriteThenUnchangedRewriteKeepsAnalysis) {
  Writer w;
  auto first = w.write(w.song());
  ASSERT_TRUE(first) << first.error_text();
  EXPECT_TRUE(*first);
  // Both columns must get the same stamp from one first write, not two separate clock readings.
  EXPECT_EQ(w.col("date_added"), w.col("last_scanned"));
  EXPECT_EQ(w.col("status"), "ok");
  EXPECT_EQ(w.col("file_name"), "Song.MP3");
  EXPECT_EQ(w.col("codec"), "mp3");
  EXPECT_EQ(w.col("tag_bpm"), "124.0");
  EXPECT_EQ(w.col("duration_ms"), "180000");
  EXPECT_EQ(w.col("root_id"), "NULL");
  for (const char* c : {"analysis_version", "bpm", "musical_key", "grid_json", "waveform_ref"})
    EXPECT_EQ(w.col(c), "NULL") << c;

  w.analyse();
  std::string added = w.col("date_added"), scanned = w.col("last_scanned");
  // Without the pause both writes could get the same stamp, and the EXPECT_NE on last_scanned
  // would fail by chance.
  std::this_thread::sleep_for(milliseconds(3));
  auto again = w.write(w.song());
  ASSERT_TRUE(again);
  // The Result is true because the write succeeded; the value inside is false for a song already
  // stored with the same facts.
  EXPECT_FALSE(*again);
  EXPECT_EQ(w.col("date_added"), added);
  EXPECT_NE(w.col("last_scanned"), scanned);
  EXPECT_EQ(w.col("analysis_version"), "v3");
}

TEST(TrackWrite, ChangedFileMarksAnalysisStaleButKeepsResults) {
  struct Case {
    const char* what;
    // One byte more, or one millisecond later, is enough on its own to clear analysis_version.
    uint64_t size;
    int64_t mtime;
  } cases[] = {{"size", 1001, 1'700'000'000'000}, {"mtime", 1000, 1'700'000'000'001}};
  for (auto& c : cases) {
    // A new library for each case, so the first case cannot leave a row that changes the second.
    Writer w;
    ASSERT_TRUE(w.write(w.song()));
    w.analyse();
    ASSERT_TRUE(w.write(w.song(c.size, c.mtime)));
    EXPECT_EQ(w.col("analysis_version"), "NULL") << c.what;
    EXPECT_EQ(w.col("bpm"), "125.5") << c.what;
    EXPECT_EQ(w.col("musical_key"), "8A") << c.what;
    EXPECT_EQ(w.col("grid_json"), "[]") << c.what;
    EXPECT_EQ(w.col("waveform_ref"), "wf") << c.what;
  }
}

TEST(TrackWrite, ScanErrorMarksUnreadableUntilReadAgain) {
  Writer w;
  TrackWrite broken = w.song();
  // No tags at all plus an error text is how a failed read arrives; the row is still written, with
  // NULL in the tag columns.
  broken.tags.reset();
  broken.scan_error = "damaged frame";
  ASSERT_TRUE(w.write(broken));
  EXPECT_EQ(w.col("status"), "unreadable");
  EXPECT_EQ(w.col("scan_error"), "damaged frame");
  EXPECT_EQ(w.col("title"), "NULL");
  EXPECT_EQ(w.col("codec"), "NULL");

  ASSERT_TRUE(w.write(w.song()));
  EXPECT_EQ(w.col("status"), "ok");
  EXPECT_EQ(w.col("scan_error"), "NULL");
  EXPECT_EQ(w.col("title"), "Song");

  // The same write must also bring back a song marked missing.
  sql(*w.lib, "UPDATE tracks SET status = 'missing'");
  ASSERT_TRUE(w.write(w.song()));
  EXPECT_EQ(w.col("status"), "ok");
}

TEST(TrackWrite, FolderIsKeptByHandAddsAndReplacedByScans) {
  Writer w;
  TrackWrite scanned = w.song();
  scanned.root_id = 5;
  ASSERT_TRUE(w.write(scanned));
  ASSERT_TRUE(w.write(w.song()));  // added by hand: no folder
  EXPECT_EQ(w.col("root_id"), "5");
  scanned.root_id = 6;
  ASSERT_TRUE(w.write(scanned));
  EXPECT_EQ(w.col("root_id"), "6");
}

TEST(TrackWrite, TagsAbsentNowAreCleared) {
  Writer w;
  ASSERT_TRUE(w.write(w.song()));
  TrackWrite plain = w.song();
  // Tags are present but empty here, unlike the failed read above: the file was read and has no
  // title, so the old one must go.
  plain.tags = FileTags{};
  plain.tags->codec = "mp3";
  ASSERT_TRUE(w.write(plain));
  EXPECT_EQ(w.col("title"), "NULL");
  EXPECT_EQ(w.col("tag_bpm"), "NULL");
  // The first write had the artist "Artist", so a count of 0 shows that the search index followed
  // the row.
  EXPECT_EQ(sql_value(*w.lib, "SELECT COUNT(*) FROM tracks_fts WHERE tracks_fts MATCH 'artist'"), "0");
}

TEST(TrackWrite, EdgesOfTimeAndIdentity) {
  Writer w;
  ASSERT_TRUE(w.write(w.song(1000, -5000)));  // before 1970
  // A time of -5000 ms is five seconds before the epoch and is stored as 0.
  EXPECT_EQ(w.col("mtime_ms"), "0");

  // Another id at the same place, letter case aside, is refused.
  TrackWrite other = w.song();
  other.id = "d_0000000000000002";
  other.rel_path = "a/set/song.mp3";
  auto r = w.write(other);
  ASSERT_FALSE(r);
  // rfind with position 0 tests only the start of the text, so the names SQLite adds after it may
  // vary.
  EXPECT_EQ(r.error_text().rfind("library database: UNIQUE constraint failed", 0), 0u) << r.error_text();
}

}  // namespace
}  // namespace vt::library
