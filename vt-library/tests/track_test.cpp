// Song ids, the song record's derived fields, and the reads built on them.
#include "fixtures.h"
#include "vt-library/track.h"

namespace vt::library {
namespace {

using namespace testing;

TEST(TrackId, HashesKeyAndLowerCasedPath) {
  // The id is written out so that a change to the hash or its form shows; checks that compare two
  // calls would pass with another hash.
  EXPECT_EQ(track_id_for("serial:1A2B3C4D", "Music/Intro.MP3"), "d_eb496086a3b672be");
  EXPECT_EQ(track_id_for("serial:1A2B3C4D", "music/intro.mp3"), "d_eb496086a3b672be");
  EXPECT_NE(track_id_for("serial:1a2b3c4d", "music/intro.mp3"), "d_eb496086a3b672be");
  EXPECT_EQ(track_id_for("serial:1A2B3C4D", "Musik/ÄRGER.mp3"), track_id_for("serial:1A2B3C4D", "musik/ärger.mp3"));
  EXPECT_EQ(track_id_for("k", "ΣΟΦΊΑ/ПЕСНЯ.mp3"), track_id_for("k", "σοφία/песня.mp3"));
  EXPECT_NE(track_id_for("k", "a/b.mp3"), track_id_for("k", "a/c.mp3"));
  // The dotted capital becomes an i and a combining dot, so the lower-cased text can be longer
  // than its source.
  EXPECT_EQ(unicode_lower("İSTANBUL"), "i̇stanbul");  // full mapping, not ASCII folding
}

// Linux file names are bytes: what is not UTF-8 stays as it is in a path's
// key (and so in its id), what is UTF-8 is lower-cased as before.
TEST(TrackId, BytesThatAreNotUtf8KeepApart) {
  // In the first pair the lone byte stays while the ASCII around it is lower-cased. The second
  // ends in a lead byte with nothing after it, which is kept as well.
  const std::pair<const char*, const char*> keys[] = {
      {"Set/CAF\xe8.MP3", "set/caf\xe8.mp3"},
      {"\xc9T\xc9/\xff\xfe\xc3", "\xc9t\xc9/\xff\xfe\xc3"},
      {"Ärger/ÉTÉ.mp3", "ärger/été.mp3"},
      {"", ""},
  };
  for (auto [path, key] : keys) EXPECT_EQ(rel_path_key(path), key) << path;
  // Were bad bytes replaced by U+FFFD, these two names would become one text and two files would
  // share an id. The bytes ef bf bd below spell that character, for a name that really contains
  // it.
  EXPECT_NE(track_id_for("k", "caf\xe8.mp3"), track_id_for("k", "caf\xe9.mp3"));
  EXPECT_EQ(track_id_for("k", "CAF\xe8.mp3"), track_id_for("k", "caf\xe8.MP3"));
  EXPECT_NE(track_id_for("k", "caf\xe8.mp3"), track_id_for("k", "caf\xef\xbf\xbd.mp3"));
  // A drive's file ids keep their letter case.
  EXPECT_NE(track_id_for_exact("cloud:google", "1AbC"), track_id_for_exact("cloud:google", "1abc"));
  // The exact form leaves out the lower-casing, so the two agree on a name already in lower case.
  EXPECT_EQ(track_id_for_exact("cloud:google", "1abc"), track_id_for("cloud:google", "1abc"));
}

TEST(TrackRules, PlayableAndConversionByExtensionAndCodec) {
  // A known codec can overrule the extension: flac with "other" is not playable, and m4a needs
  // conversion for alac but not for aac. Playable includes songs that must be converted first,
  // such as aiff. Extensions are expected in lower case, hence MP3 is refused.
  struct Case {
    const char* ext;
    std::optional<std::string> codec;
    bool playable, conversion;
  } cases[] = {
      {"mp3", "mp3", true, false},   {"wma", "other", false, false}, {"wma", std::nullopt, false, false},
      {"aif", "aiff", true, true},   {"aiff", std::nullopt, true, true}, {"m4a", "alac", true, true},
      {"m4a", "aac", true, false},   {"flac", "other", false, false},  {"opus", std::nullopt, true, false},
      {"MP3", "mp3", false, false},  {"oga", "vorbis", true, false},   {"ape", "ape", false, false},
  };
  for (auto& c : cases) {
    EXPECT_EQ(is_native_playable(c.ext, c.codec), c.playable) << c.ext;
    EXPECT_EQ(needs_conversion(c.ext, c.codec), c.conversion) << c.ext;
  }
  EXPECT_EQ(cloud_provider_label("google"), "Google Drive");
  EXPECT_EQ(cloud_provider_label("microsoft"), "OneDrive");
  EXPECT_EQ(cloud_provider_label("dropbox"), "Dropbox");
  // Providers are matched by exact text, and an unknown one gets the general label.
  EXPECT_EQ(cloud_provider_label("Dropbox"), "Cloud");
  EXPECT_EQ(cloud_provider_label("box"), "Cloud");
}

// A library with two drives: 1 mounted at /mnt/a, 2 unplugged but last seen
// at /mnt/b, and 3 never mounted.
struct Songs : FakeLibrary {
  Songs() {
    sql(*lib, "INSERT INTO volumes (id, volume_key, label, kind, last_mount, mounted) VALUES "
              "(1, 'serial:00000001', 'SSD', 'fixed', '/mnt/a', 1), "
              "(2, 'serial:00000002', NULL, 'removable', '/mnt/b', 0), "
              "(3, 'unc:\\\\s\\x\\', NULL, 'network', NULL, 0)");
  }
  // The extra texts are appended as they are, so each must begin with a comma and both must list
  // the same columns in the same order.
  void song(const std::string& id, int vol, const std::string& rel, const std::string& extra_cols = "",
            const std::string& extra_vals = "") {
    // Without a dot, rfind gives npos and adding 1 wraps to 0, so the whole path is taken. The
    // file name below relies on this for a path without a slash, such as e.wav.
    std::string ext = rel.substr(rel.rfind('.') + 1);
    sql(*lib, "INSERT INTO tracks (id, volume_id, rel_path, file_name, ext, file_size, mtime_ms, date_added, "
              "last_scanned" + extra_cols + ") VALUES ('" + id + "', " + std::to_string(vol) + ", '" + rel +
              "', '" + rel.substr(rel.rfind('/') + 1) + "', '" + ext + "', 10, 20, 30, 40" + extra_vals + ")");
  }
  Track get(const std::string& id) {
    auto t = track_by_id(*lib, id);
    EXPECT_TRUE(t) << t.error_text();
    EXPECT_TRUE(*t) << id;
    return t && *t ? **t : Track{};
  }
};

TEST(TrackRecord, AvailabilityAndPlayabilityFollowDriveAndStatus) {
  Songs s;
  s.song("ok", 1, "Sets/a.mp3");
  s.song("gone", 1, "Sets/b.mp3", ", status", ", 'missing'");
  s.song("bad", 1, "Sets/c.mp3", ", status", ", 'unreadable'");
  s.song("away", 2, "x/d.flac");
  s.song("never", 3, "e.wav");
  s.song("cd", 1, "f.wma", ", codec", ", 'other'");
  // Available means that the drive is mounted and the song is not missing. Playable looks at the
  // format and whether the song was readable, not at its presence: gone and away stay playable
  // though absent, while bad and cd are there but cannot be played.
  struct Case {
    const char* id;
    bool available, playable;
    std::optional<std::string> path;
  } cases[] = {
      {"ok", true, true, "/mnt/a/Sets/a.mp3"},   {"gone", false, true, "/mnt/a/Sets/b.mp3"},
      {"bad", true, false, "/mnt/a/Sets/c.mp3"}, {"away", false, true, "/mnt/b/x/d.flac"},
      {"never", false, true, std::nullopt},      {"cd", true, false, "/mnt/a/f.wma"},
  };
  for (auto& c : cases) {
    Track t = s.get(c.id);
    EXPECT_EQ(t.available, c.available) << c.id;
    EXPECT_EQ(t.playable, c.playable) << c.id;
    EXPECT_EQ(t.path, c.path) << c.id;
  }
}

TEST(TrackRecord, JsonCarriesEveryKeyWithAnalysedValuesFirst) {
  Songs s;
  s.song("a", 1, "a.m4a", ", title, tag_bpm, tag_key, codec, first_beat_sec",
         ", 'Intro', 128, '8A', 'alac', 0.25");
  // 1e999 is too large for a double and SQLite reads it as infinity, for which JSON has no number.
  s.song("b", 1, "b.mp3", ", tag_bpm, bpm, tag_key, musical_key, waveform_ref, bpm_confidence",
         ", 120, 121.5, '1A', '2B', 'wf', 1e999");
  s.song("c", 1, "c.mp3");
  // Being local depends on local_bytes being set and not on its size: 0 makes a local, NULL leaves
  // b not local.
  sql(*s.lib, "INSERT INTO cloud_tracks (track_id, provider, file_id, added_at, offline, local_bytes) VALUES "
              "('a', 'google', 'g1', 1, 1, 0), ('b', 'box', 'b1', 1, 0, NULL)");

  auto a = track_json(s.get("a"));
  // Compared as text because nlohmann::json takes 128 and 128.0 as equal. Its objects keep their
  // keys sorted, so the order written here does not matter.
  EXPECT_EQ(a.dump(), nlohmann::json::parse(R"({"id":"a","title":"Intro","artist":null,"album":null,
    "genre":null,"fileName":"a.m4a","ext":"m4a","relPath":"a.m4a","path":"/mnt/a/a.m4a",
    "durationMs":null,"sampleRate":null,"channels":null,"bitrateKbps":null,"fileSize":10,"mtimeMs":20,
    "dateAdded":30,"bpm":128.0,"key":"8A","analysisVersion":null,"firstBeatSec":0.25,"bpmConfidence":null,
    "hasWaveform":false,"status":"ok","available":true,"playable":true,"needsConversion":true,
    "codec":"alac","volumeLabel":"SSD",
    "cloud":{"provider":"google","label":"Google Drive","offline":true,"local":true}})").dump());

  Track b = s.get("b");
  EXPECT_EQ(b.bpm, 121.5);
  EXPECT_EQ(b.key, "2B");
  EXPECT_TRUE(b.has_waveform);
  auto bj = track_json(b);
  EXPECT_TRUE(bj["bpmConfidence"].is_null());  // infinite
  EXPECT_EQ(bj["cloud"], (nlohmann::json{{"provider", "box"}, {"label", "Cloud"}, {"offline", false},
                                         {"local", false}}));
  auto c = track_json(s.get("c"));
  EXPECT_TRUE(c["bpm"].is_null());
  EXPECT_TRUE(c["cloud"].is_null());
  EXPECT_TRUE(c["volumeLabel"].is_string());
}

TEST(TrackRecord, ValueOfUnexpectedKindFailsTheRead) {
  Songs s;
  // SQLite stores text that is not a number as text even in an INTEGER column, so such a row can
  // exist. The read then fails as a whole instead of giving a made-up length.
  s.song("a", 1, "a.mp3", ", duration_ms", ", 'long'");
  auto t = track_by_id(*s.lib, "a");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error_text().rfind("library database: ", 0), 0u) << t.error_text();
  // An INTEGER where a REAL is expected is fine.
  s.song("b", 1, "b.mp3", ", first_beat_sec", ", 2");
  EXPECT_EQ(s.get("b").first_beat_sec, 2.0);
}

TEST(TrackQueries, LookupsByIdAndList) {
  Songs s;
  s.song("d_a", 1, "a.mp3");
  EXPECT_FALSE(*track_by_id(*s.lib, "D_A"));
  EXPECT_FALSE(*track_by_id(*s.lib, "d_x"));

  // The list follows the ids asked for: the unknown d_x is left out without a gap, and the
  // repeated d_a comes back twice.
  auto list = tracks_by_ids(*s.lib, {"d_a", "d_x", "d_a"});
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].id, "d_a");

  sql(*s.lib, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2500) "
              "INSERT INTO tracks (id, volume_id, rel_path, file_name, ext, file_size, mtime_ms, date_added, "
              "last_scanned) SELECT 'n' || i, 1, 'n/' || i || '.mp3', i || '.mp3', 'mp3', 1, 1, 1, 1 FROM n");
  std::vector<std::string> ids;
  for (int i = 1; i <= 2500; ++i) ids.push_back("n" + std::to_string(i));
  auto many = tracks_by_ids(*s.lib, ids);
  ASSERT_TRUE(many);
  // A longer request is cut and not refused, and the first 2000 ids asked for are the ones
  // answered.
  EXPECT_EQ(many->size(), 2000u);
  EXPECT_EQ(many->back().id, "n2000");
}

TEST(TrackQueries, FilePathOnlyForARegularFileThere) {
  Songs s;
  // Volume 3 keeps no mount, so "never" is refused although its relative path names a real file
  // under this folder.
  sql(*s.lib, "UPDATE volumes SET last_mount = '" + s.dir.path().string() + "' WHERE id IN (1, 2)");
  write_bytes(s.dir / "Sets/a.mp3", "x");
  fs::create_directories(s.dir / "Sets/folder.mp3");
  s.song("file", 1, "Sets/a.mp3");
  s.song("folder", 1, "Sets/folder.mp3");
  s.song("gone", 1, "Sets/none.mp3");
  s.song("never", 3, "Sets/a.mp3");
  // The row says 10 bytes and the file holds 1: the lookup asks where the file is, not whether it
  // is unchanged.
  EXPECT_EQ(*track_file_path(*s.lib, "file"), (s.dir / "Sets/a.mp3").string());
  for (const char* id : {"folder", "gone", "never", "unknown"}) EXPECT_FALSE(*track_file_path(*s.lib, id)) << id;
}

// The scanner takes regular files below a folder and follows no link there;
// a song of a folder is its file only while that still holds.
TEST(TrackQueries, AFolderSongIsItsFileOnlyWhileItStaysInsideTheFolder) {
  Songs s;
  const fs::path music = s.dir / "Music";
  sql(*s.lib, "UPDATE volumes SET last_mount = '" + s.dir.path().string() + "' WHERE id = 1");
  sql(*s.lib, "INSERT INTO roots (id, volume_id, rel_path, display_path, added_at) VALUES (1, 1, 'Music', 'x', 1)");
  write_bytes(s.dir / "secret.txt", "not a song");
  write_bytes(s.dir / "Elsewhere/b.mp3", "another drive's song");
  write_bytes(music / "a.mp3", "x");
  write_bytes(music / "Sets/b.mp3", "x");
  fs::create_symlink(s.dir / "secret.txt", music / "out.mp3");
  fs::create_symlink(music / "a.mp3", music / "in.mp3");
  // Here the song itself is a regular file and the link is a folder above it, so checking the last
  // part of the path is not enough.
  fs::create_directory_symlink(s.dir / "Elsewhere", music / "Swapped");
  fs::create_symlink(music / "a.mp3", s.dir / "loose.mp3");
  struct Row {
    const char* id;
    const char* rel;
    bool in_folder;
    bool file;
  } rows[] = {
      {"plain", "Music/a.mp3", true, true},
      {"below", "Music/Sets/b.mp3", true, true},
      {"link out", "Music/out.mp3", true, false},
      {"link in", "Music/in.mp3", true, false},
      {"folder swapped", "Music/Swapped/b.mp3", true, false},
      // A song chosen on its own was granted by its path, as it was.
      {"loose link", "loose.mp3", false, true},
  };
  for (const Row& r : rows) {
    // The root_id is what makes a song one of a folder and so subject to the rule about links.
    if (r.in_folder) s.song(r.id, 1, r.rel, ", root_id", ", 1");
    else s.song(r.id, 1, r.rel);
    auto path = track_file_path(*s.lib, r.id);
    ASSERT_TRUE(path) << path.error_text();
    EXPECT_EQ(path->has_value(), r.file) << r.id;
  }
}

TEST(TrackQueries, RootsWithCountsInDisplayOrder) {
  Songs s;
  // The order ignores letter case: by bytes, the capital B would put Banana before apple.
  sql(*s.lib, "INSERT INTO roots (id, volume_id, rel_path, display_path, added_at, last_scan_at) VALUES "
              "(1, 1, 'Banana', 'C:/Banana', 1, 5), (2, 2, 'apple', 'C:/apple', 1, NULL), "
              "(3, 3, '', 'Z:/share', 1, NULL)");
  s.song("a", 1, "Banana/a.mp3", ", root_id", ", 1");
  s.song("b", 1, "Banana/b.mp3", ", root_id, status", ", 1, 'missing'");
  s.song("c", 1, "Banana/c.mp3", ", root_id, status", ", 1, 'unreadable'");
  auto roots = list_roots(*s.lib);
  ASSERT_TRUE(roots) << roots.error_text();
  // Two of the folders hold no songs and must still be listed. Stopping on a wrong size keeps the
  // indexing below in bounds.
  ASSERT_EQ(roots->size(), 3u);
  EXPECT_EQ((*roots)[0].path, "C:/apple");  // absent drive: the display path
  EXPECT_FALSE((*roots)[0].available);
  EXPECT_EQ((*roots)[0].volume_kind, "removable");
  // A mounted drive gives the path from its mount and the folder's relative path, not the stored
  // C:/Banana.
  EXPECT_EQ((*roots)[1].path, "/mnt/a/Banana");
  // Of the three songs, the missing one is left out of track_count and counted by itself, while
  // the unreadable one still counts as a track.
  EXPECT_EQ((*roots)[1].track_count, 2);
  EXPECT_EQ((*roots)[1].missing_count, 1);
  EXPECT_EQ(root_json((*roots)[1]), nlohmann::json::parse(R"({"id":1,"path":"/mnt/a/Banana",
    "volumeLabel":"SSD","volumeKind":"fixed","available":true,"trackCount":2,"missingCount":1,
    "lastScanAt":5,"lastScanMs":null,"lastScanErrors":null})"));
  EXPECT_EQ((*roots)[2].path, "Z:/share");  // never mounted
}

}  // namespace
}  // namespace vt::library
