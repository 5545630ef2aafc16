// Cloud songs as the cloud-song code sees them, and recording local copies.
#include "fixtures.h"
#include "vt-library/cloud_tracks.h"

namespace vt::library {
namespace {

using namespace testing;

// Three songs that differ where the cloud code branches: c1 has a recorded mount, a resource key
// and no local size; c2 has no mount, no key and a local size of 5; 'local' sits on a fixed drive
// and has no cloud_tracks row. Each test builds its own, so changes made by one do not reach the
// next.
struct Cloud : FakeLibrary {
  Cloud() {
    sql(*lib, "INSERT INTO volumes (id, volume_key, kind, last_mount, mounted) VALUES "
              "(1, 'cloud:dropbox', 'cloud', '" + (dir / "cache").string() + "', 1), "
              "(2, 'cloud:onedrive', 'cloud', NULL, 1), (3, 'serial:1', 'fixed', '/m', 1)");
    sql(*lib, R"(INSERT INTO tracks (id, volume_id, rel_path, file_name, ext, title, artist, album, file_size,
        mtime_ms, date_added, last_scanned) VALUES
      ('c1', 1, 'dropbox/f1/Song.mp3', 'Song.mp3', 'mp3', 'Imported', 'Old Artist', 'Old Album', 100, 1, 1, 1),
      ('c2', 2, 'onedrive/x.flac', 'x.flac', 'flac', 'X', NULL, NULL, 200, 1, 2, 1),
      ('local', 3, 'a.mp3', 'a.mp3', 'mp3', 'Local', NULL, NULL, 300, 1, 3, 1))");
    // The fetch time 77 is a marker: a test that finds another value knows the row was stamped
    // again.
    sql(*lib, "INSERT INTO cloud_tracks (track_id, provider, file_id, resource_key, added_at, offline, local_bytes, "
              "fetched_at) VALUES ('c1', 'dropbox', 'id:1', 'rk', 1, 1, NULL, 77), "
              "('c2', 'onedrive', 'od-2', NULL, 1, 0, 5, 88)");
  }
  // The arguments are pasted into the SQL as they stand, so pass only literals, with a condition
  // that picks one row. An SQL NULL is compared below as the text "NULL".
  std::string col(const std::string& table, const std::string& c, const std::string& where) {
    return sql_value(*lib, "SELECT " + c + " FROM " + table + " WHERE " + where);
  }
};

TEST(CloudRows, KnownFilesAndRowsCarryTheirColumns) {
  Cloud c;
  auto known = cloud_known_files(*c.lib, "dropbox");
  ASSERT_TRUE(known) << known.error_text();
  ASSERT_EQ(known->size(), 1u);
  EXPECT_EQ((*known)[0].file_id, "id:1");
  EXPECT_EQ((*known)[0].track_id, "c1");
  EXPECT_TRUE((*known)[0].offline);
  EXPECT_FALSE((*known)[0].has_local);
  // A provider with no songs gives an empty list, not an error.
  EXPECT_TRUE(cloud_known_files(*c.lib, "box")->empty());

  auto row = cloud_track_by_id(*c.lib, "c1");
  ASSERT_TRUE(row) << row.error_text();
  ASSERT_TRUE(*row);
  EXPECT_EQ((*row)->provider, "dropbox");
  EXPECT_EQ((*row)->resource_key, std::optional<std::string>("rk"));
  EXPECT_EQ((*row)->file_name, "Song.mp3");
  EXPECT_EQ((*row)->file_size, 100);
  EXPECT_EQ((*row)->local_bytes, std::nullopt);
  // The path is the volume's last_mount joined with the song's rel_path.
  EXPECT_EQ((*row)->path, c.dir / "cache" / "dropbox/f1/Song.mp3");

  auto unmounted = cloud_track_by_id(*c.lib, "c2");
  ASSERT_TRUE(unmounted && *unmounted);
  EXPECT_EQ((*unmounted)->path, fs::path("onedrive/x.flac"));  // no recorded mount
  EXPECT_EQ((*unmounted)->local_bytes, std::optional<int64_t>(5));
  EXPECT_FALSE((*unmounted)->offline);
  // The call itself succeeds; the optional inside it is empty because the song has no cloud row.
  EXPECT_FALSE(*cloud_track_by_id(*c.lib, "local"));

  auto all = list_cloud_tracks(*c.lib);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
  // Only the cloud rows go. The songs stay in tracks, so the empty list shows that a song counts
  // as a cloud song by its cloud_tracks row.
  sql(*c.lib, "DELETE FROM cloud_tracks");
  EXPECT_TRUE(list_cloud_tracks(*c.lib)->empty());
}

// The steps share one catalogue and build on each other: the artist written by the first copy is
// what the later steps expect to find unchanged.
TEST(CloudRows, RecordingACopyRefreshesTagsAndRemovalKeepsTheFetchTime) {
  Cloud c;
  fs::path read_at;
  // Stands in for the tag reader and notes the path it was given, so an empty read_at after a
  // clear proves that no tags were read.
  auto copy_tags = [&](const fs::path& p) -> Result<FileTags> {
    read_at = p;
    FileTags t;  // no title, no album: the copy carries only an artist
    t.artist = "New Artist";
    t.duration_ms = 1234;
    t.codec = "mp3";
    return t;
  };
  ASSERT_TRUE(record_cloud_fetch(*c.lib, "c1", 4096, copy_tags));
  EXPECT_EQ(read_at, c.dir / "cache" / "dropbox/f1/Song.mp3");
  EXPECT_EQ(c.col("cloud_tracks", "local_bytes", "track_id = 'c1'"), "4096");
  std::string fetched = c.col("cloud_tracks", "fetched_at", "track_id = 'c1'");
  EXPECT_NE(fetched, "77");
  // Missing tags are not treated alike: without a title the song keeps "Imported", while the
  // missing album replaces "Old Album" with NULL.
  EXPECT_EQ(c.col("tracks", "title || '|' || artist || '|' || duration_ms", "id = 'c1'"), "Imported|New Artist|1234");
  EXPECT_EQ(c.col("tracks", "album", "id = 'c1'"), "NULL");

  // A copy that cannot be read still has its size recorded; the tags stay.
  auto unreadable = [](const fs::path&) -> Result<FileTags> { return Error{"broken"}; };
  ASSERT_TRUE(record_cloud_fetch(*c.lib, "c1", 10, unreadable));
  EXPECT_EQ(c.col("cloud_tracks", "local_bytes", "track_id = 'c1'"), "10");
  EXPECT_EQ(c.col("tracks", "artist", "id = 'c1'"), "New Artist");

  // Removed: the size goes, the fetch time and tags stay, and no tags are read.
  read_at.clear();
  ASSERT_TRUE(record_cloud_fetch(*c.lib, "c1", std::nullopt, copy_tags));
  EXPECT_TRUE(read_at.empty());
  EXPECT_EQ(c.col("cloud_tracks", "local_bytes", "track_id = 'c1'"), "NULL");
  EXPECT_NE(c.col("cloud_tracks", "fetched_at", "track_id = 'c1'"), "NULL");
  EXPECT_EQ(c.col("tracks", "artist", "id = 'c1'"), "New Artist");

  // Not a cloud song: nothing read, nothing changed.
  ASSERT_TRUE(record_cloud_fetch(*c.lib, "local", 5, copy_tags));
  EXPECT_TRUE(read_at.empty());
  EXPECT_EQ(c.col("tracks", "title", "id = 'local'"), "Local");
}

TEST(CloudRows, RealCopyIsReadWithTheTagReader) {
  Cloud c;
  fs::path copy = c.dir / "cache" / "dropbox/f1/Song.mp3";
  // The file is made exactly where c1's mount and rel_path lead, since the recording is given no
  // path.
  if (!make_audio(copy, "-metadata artist='Sine Artist' -c:a libmp3lame")) GTEST_SKIP() << "no ffmpeg encoder";
  // With no reader passed, the default one opens the real file.
  ASSERT_TRUE(record_cloud_fetch(*c.lib, "c1", fs::file_size(copy)));
  // In SQL, joining with || gives NULL if any part is NULL, so this also checks that all three
  // columns are set.
  EXPECT_EQ(c.col("tracks", "artist || '|' || codec || '|' || title", "id = 'c1'"), "Sine Artist|mp3|Imported");
}

}  // namespace
}  // namespace vt::library
