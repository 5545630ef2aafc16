// The catalogue file: creation, idempotent re-open, the schema's own rules
// (cascades, case-insensitive paths, the full-text triggers) and how a broken
// file fails start-up.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "fixtures.h"
#include "vt-library/connection.h"

namespace vt::library {
namespace {

using namespace testing;

// Gives each schema object as "type:name", for example "table:meta". Names starting with "sqlite_"
// are SQLite's own objects and are left out. The full-text table brings helper tables of its own
// that do show up here, so callers look for single names and don't compare the whole set. The
// connection stays locked until the function returns.
std::set<std::string> schema_objects(Library& lib) {
  std::set<std::string> out;
  auto conn = lib.lock();
  auto st = conn->prepare("SELECT type || ':' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'");
  EXPECT_TRUE(st);
  while (*st->step()) out.insert(st->text(0));
  return out;
}

// Pastes its arguments straight into the SQL text, so none may contain a single quote. The row
// always goes to volume 1, which the tests insert first. The relative path is also stored as the
// file name, so its words become searchable: "b.mp3" answers a search for "b". No status is given,
// which leaves the column at its default, 'ok'.
void add_song(Library& lib, const std::string& id, const std::string& rel, const std::string& title) {
  sql(lib, "INSERT INTO tracks (id, volume_id, rel_path, file_name, ext, title, file_size, mtime_ms, "
           "date_added, last_scanned) VALUES ('" + id + "', 1, '" + rel + "', '" + rel + "', 'mp3', '" +
           title + "', 1, 1, 1, 1)");
}

// The match text uses FTS5 syntax inside a single-quoted SQL string: night finds the whole word,
// while "de"* with its double quotes finds every word beginning with de. A failing query makes
// sql_value return "", on which stoll throws, so a malformed match expression can't pass for zero
// hits.
int64_t fts_hits(Library& lib, const std::string& match) {
  return std::stoll(sql_value(lib, "SELECT COUNT(*) FROM tracks_fts WHERE tracks_fts MATCH '" + match + "'"));
}

TEST(LibraryDatabase, FirstStartMakesFoldersFileAndWholeSchema) {
  TempDir dir;
  auto lib = open_library(dir.path(), VolumeProbe(std::make_shared<os::FakeVolumes>()));
  ASSERT_TRUE(lib) << lib.error_text();
  EXPECT_TRUE(fs::is_directory(dir / "library/waveforms"));
  EXPECT_TRUE(fs::is_regular_file(dir / "library/library.db"));
  EXPECT_EQ((*lib)->db_path(), dir / "library/library.db");
  EXPECT_EQ((*lib)->waveforms_dir(), dir / "library/waveforms");
  // A new library starts at revision 1, not 0.
  EXPECT_EQ((*lib)->rev(), 1u);
  EXPECT_EQ(sql_value(**lib, "SELECT value FROM meta WHERE key = 'schema_version'"), "1");
  // WAL mode is stored in the database file, but foreign_keys, cache_size and synchronous belong
  // to one connection. They mean something here only because sql_value asks on the library's own
  // connection.
  EXPECT_EQ(sql_value(**lib, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(sql_value(**lib, "PRAGMA foreign_keys"), "1");
  // A negative cache size counts KiB instead of pages: 65536 KiB is 64 MiB.
  EXPECT_EQ(sql_value(**lib, "PRAGMA cache_size"), "-65536");
  EXPECT_EQ(sql_value(**lib, "PRAGMA synchronous"), "1");  // NORMAL

  std::set<std::string> want = {
      "table:meta", "table:volumes", "table:roots", "table:tracks", "table:cloud_tracks",
      "table:tracks_fts", "index:tracks_root_status", "index:tracks_vol_status",
      "index:tracks_bpm_visible", "index:tracks_key_visible", "index:tracks_sort_artist",
      "index:tracks_sort_title", "index:tracks_sort_added", "index:tracks_move", "trigger:tracks_ai",
      "trigger:tracks_ad", "trigger:tracks_au", "table:track_counts", "trigger:track_counts_ai",
      "trigger:track_counts_ad", "trigger:track_counts_au"};
  // Only missing names fail the test. Further objects, such as the helper tables of the full-text
  // index, are accepted.
  auto have = schema_objects(**lib);
  for (auto& name : want) EXPECT_TRUE(have.count(name)) << name;
}

TEST(LibraryDatabase, ReopenKeepsRowsAndSchemaVersionAndDropsOldIndexes) {
  TempDir dir;
  {
    auto lib = open_library(dir.path(), VolumeProbe(std::make_shared<os::FakeVolumes>()));
    ASSERT_TRUE(lib);
    // The first row of an empty table gets id 1, the volume add_song refers to.
    sql(**lib, "INSERT INTO volumes (volume_key) VALUES ('serial:00000001')");
    add_song(**lib, "d_1", "a.mp3", "Alpha");
    // An impossible version works as a marker: if the next open wrote the version again, 'edited'
    // would be gone.
    sql(**lib, "UPDATE meta SET value = 'edited' WHERE key = 'schema_version'");
    // Puts back indexes under names the current schema doesn't use, so the next open has something
    // to drop. The last two index an expression instead of a plain column.
    for (const char* old : {"tracks_root ON tracks (root_id)", "tracks_bpm ON tracks (bpm)",
                            "tracks_tagbpm ON tracks (tag_bpm)", "tracks_key ON tracks (musical_key)",
                            "tracks_tagkey ON tracks (tag_key)", "tracks_artist ON tracks (artist)",
                            "tracks_title ON tracks (title COLLATE NOCASE)", "tracks_added ON tracks (date_added)",
                            "tracks_any_bpm ON tracks (COALESCE(bpm, tag_bpm))",
                            "tracks_any_key ON tracks (COALESCE(musical_key, tag_key) COLLATE NOCASE)"})
      sql(**lib, std::string("CREATE INDEX ") + old);
  }
  // The first library was released at the end of the block above, so this open starts from the
  // file alone.
  auto lib = open_library(dir.path(), VolumeProbe(std::make_shared<os::FakeVolumes>()));
  ASSERT_TRUE(lib) << lib.error_text();
  EXPECT_EQ(sql_value(**lib, "SELECT title FROM tracks WHERE id = 'd_1'"), "Alpha");
  EXPECT_EQ(sql_value(**lib, "SELECT value FROM meta WHERE key = 'schema_version'"), "edited");
  // The search entry survived the re-open too, and "alpha" finds "Alpha" because the tokenizer
  // folds case.
  EXPECT_EQ(fts_hits(**lib, "alpha"), 1);
  auto have = schema_objects(**lib);
  for (const char* old : {"tracks_root", "tracks_bpm", "tracks_tagbpm", "tracks_key", "tracks_tagkey",
                          "tracks_artist", "tracks_title", "tracks_added", "tracks_any_bpm", "tracks_any_key"})
    EXPECT_FALSE(have.count(std::string("index:") + old)) << old;
}

// Opening has to notice that the stored definition of tracks_fts names no prefix option, make the
// table again and fill it from tracks. The searches afterwards cover a one-letter prefix, lengths
// two to six, a whole word without a star, an accent typed without it, and "b", which occurs only
// in the file name b.mp3.
TEST(LibraryDatabase, ASearchTableWithoutPrefixIndexesIsMadeAgainWithEverySongAtTheNextOpen) {
  TempDir dir;
  {
    auto lib = open_library(dir.path(), VolumeProbe(std::make_shared<os::FakeVolumes>()));
    ASSERT_TRUE(lib);
    sql(**lib, "INSERT INTO volumes (volume_key) VALUES ('serial:00000001')");
    // The table as earlier layouts made it, filled by their triggers.
    sql(**lib, "DROP TABLE tracks_fts; CREATE VIRTUAL TABLE tracks_fts USING fts5(title, artist, album, genre, "
               "file_name, content = 'tracks', content_rowid = 'rowid', tokenize = 'unicode61 remove_diacritics 2')");
    // The triggers belong to tracks, so dropping tracks_fts didn't remove them. They find the
    // table by name and therefore fill its replacement.
    add_song(**lib, "d_1", "a.mp3", "Deep Night");
    add_song(**lib, "d_2", "b.mp3", "Deeper Café");
    add_song(**lib, "d_3", "c.mp3", "Sun");
    // Prefix searches work without prefix indexes as well, so the hit count alone can't tell the
    // old layout from the new one. That is why the definition itself is read after the re-open.
    EXPECT_EQ(fts_hits(**lib, "\"de\"*"), 2);
  }
  auto lib = open_library(dir.path(), VolumeProbe(std::make_shared<os::FakeVolumes>()));
  ASSERT_TRUE(lib) << lib.error_text();
  EXPECT_NE(sql_value(**lib, "SELECT sql FROM sqlite_master WHERE name = 'tracks_fts'").find("prefix"),
            std::string::npos);
  // Only the search table is replaced; the songs themselves must still be there.
  EXPECT_EQ(sql_value(**lib, "SELECT COUNT(*) FROM tracks"), "3");
  // Answered from the prefix indexes (two to five characters) and beyond them.
  for (auto [match, hits] : std::vector<std::pair<std::string, int64_t>>{
           {"\"de\"*", 2}, {"\"deep\"*", 2}, {"\"deepe\"*", 1}, {"\"deeper\"*", 1}, {"\"cafe\"*", 1},
           {"\"s\"*", 1}, {"night", 1}, {"\"b\"*", 1}})
    EXPECT_EQ(fts_hits(**lib, match), hits) << match;
  // The triggers write into the new table, and opening again rebuilds nothing.
  add_song(**lib, "d_4", "d.mp3", "Deep Sun");
  // Leaves d_1 "Deep Night", d_2 "Deeper Café" and d_4 "Deep Sun". So "dee" has three hits, and
  // "sun" has one, because d_3 is gone and d_4 has come.
  sql(**lib, "DELETE FROM tracks WHERE id = 'd_3'");
  // A second connection to the same file, opened while the first is still in use, runs the
  // start-up steps once more.
  auto again = open_library_db((*lib)->db_path());
  ASSERT_TRUE(again) << again.error_text();
  EXPECT_EQ(fts_hits(**lib, "\"dee\"*"), 3);
  EXPECT_EQ(fts_hits(**lib, "\"sun\"*"), 1);
  // The docsize table holds one row for each indexed song: 3 + 1 - 1 = 3. Counting tracks_fts
  // itself would prove little, because a table with external content reads its rows from tracks.
  EXPECT_EQ(sql_value(**lib, "SELECT COUNT(*) FROM tracks_fts_docsize"), "3");
}

// The songs per drive and status as the catalogue keeps them, and as counted.
std::string kept_counts(Library& lib) {
  // Rows that have dropped to zero are skipped, since counting the songs afresh yields no group
  // for them. Both helpers use the same order and format, for example "1:missing=1 1:ok=3", so
  // their results can be compared as plain strings.
  return sql_value(lib, "SELECT group_concat(volume_id || ':' || status || '=' || songs, ' ') FROM "
                        "(SELECT * FROM track_counts WHERE songs != 0 ORDER BY volume_id, status)");
}
std::string counted(Library& lib) {
  return sql_value(lib, "SELECT group_concat(volume_id || ':' || status || '=' || n, ' ') FROM "
                        "(SELECT volume_id, status, COUNT(*) AS n FROM tracks GROUP BY 1, 2 ORDER BY 1, 2)");
}

// The counts are kept by triggers on tracks, so every kind of write has to move them: insert,
// change of status, change of drive, delete and upsert. The second half removes table and
// triggers, and expects the next open to bring them back with the right numbers.
TEST(LibraryDatabase, SongCountsFollowEveryWriteAndALibraryWithoutThemIsCountedAtItsNextOpen) {
  TempDir dir;
  {
    auto lib = open_library(dir.path(), VolumeProbe(std::make_shared<os::FakeVolumes>()));
    ASSERT_TRUE(lib);
    sql(**lib, "INSERT INTO volumes (id, volume_key) VALUES (1, 'serial:00000001'), (2, 'serial:00000002')");
    for (int i = 0; i < 6; ++i) add_song(**lib, "d_" + std::to_string(i), "s" + std::to_string(i) + ".mp3", "x");
    EXPECT_EQ(kept_counts(**lib), "1:ok=6");
    // From ok=6 on drive 1, this gives ok=4 missing=2. Moving d_2 to drive 2 leaves ok=3, deleting
    // d_4 leaves ok=2, and the upsert turns d_0 back to ok, which ends at ok=3 missing=1, with
    // unreadable=1 on drive 2.
    sql(**lib, "UPDATE tracks SET status = 'missing' WHERE id IN ('d_0', 'd_1')");
    sql(**lib, "UPDATE tracks SET volume_id = 2, status = 'unreadable' WHERE id = 'd_2'");
    sql(**lib, "UPDATE tracks SET title = 'y', status = status WHERE id = 'd_3'");  // no count changes
    sql(**lib, "DELETE FROM tracks WHERE id = 'd_4'");
    // The upsert's update path: a missing song written again is ok again.
    sql(**lib, "INSERT INTO tracks (id, volume_id, rel_path, file_name, ext, file_size, mtime_ms, date_added, "
               "last_scanned) VALUES ('d_0', 1, 's0.mp3', 's0.mp3', 'mp3', 1, 1, 1, 1) "
               "ON CONFLICT(id) DO UPDATE SET status = 'ok'");
    EXPECT_EQ(kept_counts(**lib), "1:missing=1 1:ok=3 2:unreadable=1");
    EXPECT_EQ(kept_counts(**lib), counted(**lib));
    // A library made before the counts existed.
    sql(**lib, "DROP TABLE track_counts; DROP TRIGGER track_counts_ai; DROP TRIGGER track_counts_ad; "
               "DROP TRIGGER track_counts_au");
    // Added while no trigger exists, so only a fresh count at the next open can include it: ok
    // goes from 3 to 4.
    add_song(**lib, "d_9", "s9.mp3", "x");
  }
  auto lib = open_library(dir.path(), VolumeProbe(std::make_shared<os::FakeVolumes>()));
  ASSERT_TRUE(lib) << lib.error_text();
  EXPECT_EQ(kept_counts(**lib), "1:missing=1 1:ok=4 2:unreadable=1");
  // Shows that the triggers are back as well as the table: this song must raise ok to 5.
  add_song(**lib, "d_10", "s10.mp3", "x");
  EXPECT_EQ(kept_counts(**lib), counted(**lib));
  // Opening again counts nothing twice.
  auto again = open_library_db((*lib)->db_path());
  ASSERT_TRUE(again) << again.error_text();
  EXPECT_EQ(kept_counts(**lib), "1:missing=1 1:ok=5 2:unreadable=1");
}

TEST(LibraryDatabase, DeletesCascadeAndNullAndPathsIgnoreCase) {
  FakeLibrary f;
  Library& lib = *f.lib;
  sql(lib, "INSERT INTO volumes (id, volume_key) VALUES (1, 'serial:00000001')");
  sql(lib, "INSERT INTO roots (id, volume_id, rel_path, display_path, added_at) VALUES (7, 1, 'Music', '/m', 1)");
  add_song(lib, "d_1", "Music/a.mp3", "Alpha");
  sql(lib, "UPDATE tracks SET root_id = 7");
  sql(lib, "INSERT INTO cloud_tracks (track_id, provider, file_id, added_at) VALUES ('d_1', 'dropbox', 'f1', 1)");

  // Deleting a folder row directly only clears root_id in its songs. The songs stay.
  sql(lib, "DELETE FROM roots WHERE id = 7");
  EXPECT_EQ(sql_value(lib, "SELECT root_id FROM tracks WHERE id = 'd_1'"), "NULL");

  // Here the delete does carry over: the cloud row goes with its song, and the trigger takes the
  // song out of the search index.
  sql(lib, "DELETE FROM tracks WHERE id = 'd_1'");
  EXPECT_EQ(sql_value(lib, "SELECT COUNT(*) FROM cloud_tracks"), "0");
  EXPECT_EQ(fts_hits(lib, "alpha"), 0);

  add_song(lib, "d_2", "Music/Song.mp3", "x");
  auto conn = lib.lock();
  // The id is new and the columns are filled, so the path is the only clash: it differs from
  // Music/Song.mp3 in case alone. It runs through conn->exec because sql() would fail the test on
  // the very error wanted here.
  EXPECT_FALSE(conn->exec("INSERT INTO tracks (id, volume_id, rel_path, file_name, ext, file_size, mtime_ms, "
                          "date_added, last_scanned) VALUES ('d_3', 1, 'music/SONG.mp3', 'f', 'mp3', 1, 1, 1, 1)"));
  // Accepted first, which shows that the same statement with 'SETS' fails because of its path and
  // not its form.
  EXPECT_TRUE(conn->exec("INSERT INTO roots (volume_id, rel_path, display_path, added_at) VALUES (1, 'Sets', 's', 1)"));
  EXPECT_FALSE(conn->exec("INSERT INTO roots (volume_id, rel_path, display_path, added_at) VALUES (1, 'SETS', 's', 1)"));
}

TEST(LibraryDatabase, FullTextIndexFollowsOnlyItsColumns) {
  FakeLibrary f;
  Library& lib = *f.lib;
  sql(lib, "INSERT INTO volumes (id, volume_key) VALUES (1, 'serial:00000001')");
  add_song(lib, "d_1", "a.mp3", "Café Nights");
  EXPECT_EQ(fts_hits(lib, "cafe"), 1);  // diacritics folded
  auto rows_before = sql_value(lib, "SELECT COUNT(*) FROM tracks_fts_docsize");
  // Neither column is part of the search index, so the hit and the number of indexed rows must
  // stay as they were.
  sql(lib, "UPDATE tracks SET status = 'missing', bpm = 128 WHERE id = 'd_1'");
  EXPECT_EQ(fts_hits(lib, "cafe"), 1);
  EXPECT_EQ(sql_value(lib, "SELECT COUNT(*) FROM tracks_fts_docsize"), rows_before);
  // An indexed column changes: the old words have to leave the index as well as the new ones enter
  // it.
  sql(lib, "UPDATE tracks SET title = 'Morning Drive' WHERE id = 'd_1'");
  EXPECT_EQ(fts_hits(lib, "cafe"), 0);
  EXPECT_EQ(fts_hits(lib, "morning"), 1);
}

TEST(LibraryDatabase, BrokenFileFailsWithSqliteTextAndIsLeftAlone) {
  TempDir dir;
  // Long enough to be a database by size, but without the header SQLite looks for.
  std::string junk(8192, 'x');
  write_bytes(dir / "library/library.db", junk);
  auto lib = open_library(dir.path(), VolumeProbe(std::make_shared<os::FakeVolumes>()));
  ASSERT_FALSE(lib);
  EXPECT_EQ(lib.error_text(), "library database: file is not a database");
  // A failed open may neither repair nor replace the user's file, nor leave a write-ahead log
  // beside it.
  EXPECT_EQ(read_bytes(dir / "library/library.db"), junk);
  EXPECT_FALSE(fs::exists(dir / "library/library.db-wal"));
}

TEST(LibraryDatabase, FolderThatCannotBeMadeIsAnIoError) {
  TempDir dir;
  write_bytes(dir / "library", "a file where the folder should be");
  auto lib = open_library(dir.path(), VolumeProbe(std::make_shared<os::FakeVolumes>()));
  ASSERT_FALSE(lib);
  // rfind with position 0 can match only at the very start. The text must not begin with "library
  // database", the prefix of SQLite errors, because here the file system failed.
  EXPECT_EQ(lib.error_text().rfind("library database", 0), std::string::npos) << lib.error_text();
  EXPECT_FALSE(lib.error_text().empty());

  // The parent path runs through a regular file, so making the folder fails with ENOTDIR, and the
  // error is the system's bare message.
  auto conn = open_library_db(dir / "library" / "sub" / "x.db");
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error_text(), std::error_code(ENOTDIR, std::generic_category()).message());
}

TEST(LibraryDatabase, WriterOnSecondConnectionOnlyDelaysMainWrites) {
  FakeLibrary f;
  auto scanner = open_library_db(f.lib->db_path());
  ASSERT_TRUE(scanner) << scanner.error_text();
  // BEGIN IMMEDIATE takes the write lock at once. SQLite allows one writer at a time, even in WAL
  // mode, so the other connection has to wait until COMMIT.
  ASSERT_TRUE((*scanner)->exec("BEGIN IMMEDIATE; INSERT INTO volumes (volume_key) VALUES ('serial:0000000A')"));
  std::atomic<bool> ok{false};
  std::thread main_write([&] {
    auto conn = f.lib->lock();
    ok = bool(conn->exec("INSERT INTO volumes (volume_key) VALUES ('serial:0000000B')"));
  });
  // Gives the other thread time to run into the lock. Its insert must wait this long instead of
  // returning a busy error.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE((*scanner)->exec("COMMIT"));
  main_write.join();
  // Read after join, so the thread's result is final.
  EXPECT_TRUE(ok);
  EXPECT_EQ(sql_value(*f.lib, "SELECT COUNT(*) FROM volumes"), "2");
}

// Guards against two mistakes of a statement cache: handing out the wrong statement once older
// ones have been pushed out, and handing out one that still stands in the middle of its rows.
TEST(LibraryDatabase, StatementCacheReusesAndStaysBounded) {
  FakeLibrary f;
  auto conn = f.lib->lock();
  // More distinct statements than the cache holds, each used twice.
  for (int round = 0; round < 2; ++round)
    for (size_t i = 0; i < Connection::kStatementCacheSize + 4; ++i) {
      auto st = conn->prepare("SELECT " + std::to_string(i));
      ASSERT_TRUE(st);
      ASSERT_TRUE(*st->step());
      // Each statement returns its own number, so a mix-up between cached statements shows at
      // once.
      EXPECT_EQ(st->int64(0), int64_t(i));
    }
  // A statement that is stepped part way is reset before its next use.
  {
    // Two rows are waiting and only the first is read before the statement goes out of scope.
    auto st = conn->prepare("SELECT value FROM (SELECT 1 AS value UNION ALL SELECT 2) ORDER BY value");
    ASSERT_TRUE(*st->step());
  }
  auto st = conn->prepare("SELECT value FROM (SELECT 1 AS value UNION ALL SELECT 2) ORDER BY value");
  ASSERT_TRUE(*st->step());
  // The same text can come back as the cached statement. Without a reset it would carry on with
  // the second row and give 2.
  EXPECT_EQ(st->int64(0), 1);
}

}  // namespace
}  // namespace vt::library
