// Analysis results in the song's row and waveforms in files named after the
// song's current file.
#include <algorithm>
#include <vector>

#include "fixtures.h"
#include "vt-library/waveform_store.h"

namespace vt::library {
namespace {

using namespace testing;

// Three drives for three situations: 1 is fixed and mounted, 2 is removable and unplugged, 3 is a
// cloud account.
struct Analysis : FakeLibrary {
  Analysis() {
    sql(*lib, "INSERT INTO volumes (id, volume_key, kind, last_mount, mounted) VALUES "
              "(1, 'serial:1', 'fixed', '/m', 1), (2, 'serial:2', 'removable', '/r', 0), "
              "(3, 'cloud:dropbox', 'cloud', '/c', 1)");
  }
  // Inserts a song with fixed size and time, so waveform names can be written out in the tests:
  // 5242880 is 500000 in hex. The extra texts are pasted behind the last column and value, so each
  // has to begin with a comma.
  void song(const std::string& id, int vol, const std::string& ext, int64_t added,
            const std::string& extra_cols = "", const std::string& extra_vals = "") {
    sql(*lib, "INSERT INTO tracks (id, volume_id, rel_path, file_name, ext, file_size, mtime_ms, date_added, "
              "last_scanned" + extra_cols + ") VALUES ('" + id + "', " + std::to_string(vol) + ", '" + id + "." +
                  ext + "', '" + id + "." + ext + "', '" + ext + "', 5242880, 1700000000000, " +
                  std::to_string(added) + ", 1" + extra_vals + ")");
  }
  std::vector<std::string> unanalyzed(int64_t limit = 100) {
    auto r = unanalyzed_track_ids(*lib, limit);
    EXPECT_TRUE(r) << r.error_text();
    return r ? *r : std::vector<std::string>{};
  }
  std::string col(const std::string& id, const std::string& c) {
    return sql_value(*lib, "SELECT " + c + " FROM tracks WHERE id = '" + id + "'");
  }
  // Counts regular files of whatever name, so a temporary file left behind would show up as one
  // too many.
  size_t waveform_files() {
    size_t n = 0;
    for (auto& e : fs::directory_iterator(lib->waveforms_dir())) n += e.is_regular_file();
    return n;
  }
};

TEST(AnalysisList, OffersReadablePresentDecodableSongsNewestFirst) {
  // Each song left out of the list fails for one reason only, so a missing condition in the query
  // would show by name: format, absent drive, analysis done, status missing, status unreadable,
  // cloud file not fetched.
  Analysis a;
  a.song("flac", 1, "flac", 10);
  a.song("newer", 1, "mp3", 20);
  a.song("wma", 1, "wma", 30);
  a.song("unplugged", 2, "mp3", 40);
  a.song("done", 1, "mp3", 50, ", analysis_version", ", '3.1'");
  a.song("gone", 1, "mp3", 60, ", status", ", 'missing'");
  a.song("bad", 1, "mp3", 70, ", status", ", 'unreadable'");
  a.song("cloud", 3, "mp3", 80);
  sql(*a.lib, "INSERT INTO cloud_tracks (track_id, provider, file_id, added_at) VALUES ('cloud', 'dropbox', 'f', 1)");
  EXPECT_EQ(a.unanalyzed(), (std::vector<std::string>{"newer", "flac"}));
  EXPECT_EQ(a.unanalyzed(1), (std::vector<std::string>{"newer"}));
  // A negative limit means no limit, not an empty list.
  EXPECT_EQ(a.unanalyzed(-1).size(), 2u);
  // With bytes stored locally the cloud song can be read. It was added at 80, later than the other
  // two, so it comes first.
  sql(*a.lib, "UPDATE cloud_tracks SET local_bytes = 9");
  EXPECT_EQ(a.unanalyzed(), (std::vector<std::string>{"cloud", "newer", "flac"}));
}

TEST(AnalysisStore, AbsentMembersKeepWhatIsStored) {
  Analysis a;
  a.song("s", 1, "mp3", 1, ", bpm, musical_key, first_beat_sec", ", 120.5, '1A', 0.25");
  struct Case {
    const char* body;
    const char* bpm;
    const char* key;
    const char* version;
    const char* grid;
    const char* first_beat;
  } cases[] = {
      {R"({"bpm":0,"analysisVersion":"3.1"})", "120.5", "1A", "3.1", "NULL", "0.25"},
      {R"({"bpm":-4,"key":"8A"})", "120.5", "8A", "3.1", "NULL", "0.25"},
      {R"({"bpm":126,"grid":[1, 2.5, {"a": "b"}]})", "126.0", "8A", "3.1", R"([1,2.5,{"a":"b"}])", "0.25"},
      {R"({"bpm":null,"key":null,"grid":null,"firstBeatSec":0.5})", "126.0", "8A", "3.1", R"([1,2.5,{"a":"b"}])", "0.5"},
      {R"({})", "126.0", "8A", "3.1", R"([1,2.5,{"a":"b"}])", "0.5"},
  };
  for (auto& c : cases) {
    auto u = analysis_update_from_json(nlohmann::json::parse(c.body));
    ASSERT_TRUE(u) << u.error_text();
    // Cleared before each case, so a stamp seen afterwards comes from this call. Even the empty
    // body has to set it.
    sql(*a.lib, "UPDATE tracks SET analyzed_at = NULL");
    auto r = store_analysis(*a.lib, "s", *u);
    ASSERT_TRUE(r) << r.error_text();
    EXPECT_TRUE(*r);
    EXPECT_EQ(a.col("s", "bpm"), c.bpm) << c.body;
    EXPECT_EQ(a.col("s", "musical_key"), c.key) << c.body;
    EXPECT_EQ(a.col("s", "analysis_version"), c.version) << c.body;
    EXPECT_EQ(a.col("s", "grid_json"), c.grid) << c.body;
    EXPECT_EQ(a.col("s", "first_beat_sec"), c.first_beat) << c.body;
    EXPECT_NE(a.col("s", "analyzed_at"), "NULL") << c.body;
  }
  // The first case stored a version, and that is what takes the song off the list.
  EXPECT_TRUE(a.unanalyzed().empty());

  // A bpm that is not a number is ignored like 0 or a negative one; the call still succeeds.
  AnalysisUpdate nan;
  nan.bpm = std::nan("");
  ASSERT_TRUE(store_analysis(*a.lib, "s", nan));
  EXPECT_EQ(a.col("s", "bpm"), "126.0");
  auto none = store_analysis(*a.lib, "nobody", nan);
  ASSERT_TRUE(none);
  // An unknown song is an answer of false, not an error.
  EXPECT_FALSE(*none);

  // A member of the wrong type, or a body that is not an object, is refused before anything
  // reaches the database.
  for (const char* bad : {R"({"bpm":"fast"})", R"({"key":8})", R"([])"}) {
    EXPECT_FALSE(analysis_update_from_json(nlohmann::json::parse(bad))) << bad;
  }
}

TEST(WaveformStore, NameFollowsTheSongsFileAndAnOldOneIsNeverServed) {
  // The name holds id, size and time, the last two in hex, so an edited file leads to another
  // name.
  EXPECT_EQ(waveform_name("d_eb496086a3b672be", 5242880, 1700000000000),
            "d_eb496086a3b672be-500000-18bcfe56800-wf1-512.json");
  // A negative size is printed as its unsigned 64-bit pattern: -1 becomes sixteen f digits.
  EXPECT_EQ(waveform_name("x", -1, 0), "x-ffffffffffffffff-0-wf1-512.json");

  Analysis a;
  a.song("d_eb496086a3b672be", 1, "mp3", 1);
  const std::string id = "d_eb496086a3b672be";
  auto none = read_waveform(*a.lib, id);
  ASSERT_TRUE(none);
  // Two levels: the Result says the lookup worked, the optional inside it says there is no
  // waveform.
  EXPECT_FALSE(*none);

  // The length is given because the text has a zero byte in it; without it the string would end
  // after 18 bytes. Zero and 0xff must come back unchanged.
  std::string bytes("{\"v\":1,\"bins\":512}\0\xff tail", 25);
  ASSERT_TRUE(store_waveform(*a.lib, id, bytes));
  EXPECT_EQ(a.col(id, "waveform_ref"), "d_eb496086a3b672be-500000-18bcfe56800-wf1-512.json");
  EXPECT_EQ(read_bytes(a.lib->waveforms_dir() / "d_eb496086a3b672be-500000-18bcfe56800-wf1-512.json"), bytes);
  EXPECT_EQ(*read_waveform(*a.lib, id), std::optional<std::string>(bytes));
  ASSERT_TRUE(store_waveform(*a.lib, id, "second"));
  // Size and time are the same, so the second write goes to the same name and replaces the first.
  EXPECT_EQ(a.waveform_files(), 1u);

  // The file was edited: the stored waveform is stale until a new one comes.
  sql(*a.lib, "UPDATE tracks SET mtime_ms = 1700000000001");
  EXPECT_FALSE(*read_waveform(*a.lib, id));
  ASSERT_TRUE(store_waveform(*a.lib, id, "third"));
  // The new time gives a new name, so a count of 1 shows that the file under the old name was
  // removed.
  EXPECT_EQ(a.waveform_files(), 1u);
  EXPECT_EQ(*read_waveform(*a.lib, id), std::optional<std::string>("third"));

  // A stored file that went away reads as none.
  fs::remove(waveform_path(*a.lib, a.col(id, "waveform_ref")));
  EXPECT_FALSE(*read_waveform(*a.lib, id));
}

// A waveform whose writing a kill cut short is gone at the next start; the
// stored waveforms, and files only like it, stay.
TEST(WaveformStore, AWriteCutShortIsRemovedAtTheNextStart) {
  TempDir dir;
  const fs::path folder = dir.path() / "library" / "waveforms";
  fs::create_directories(folder);
  const std::string stored = "d_eb496086a3b672be-500000-18bcfe56800-wf1-512.json";
  // Names that come close to a temporary one: a suffix that is too short, and one with an X among
  // its twelve characters. Only the name with twelve hex digits, written below, may go.
  const std::vector<std::string> kept = {stored, stored + ".tmp-12345", stored + ".tmp-0123456789aX", "notes.txt"};
  for (const auto& name : kept) std::ofstream(folder / name) << "x";
  std::ofstream(folder / (stored + ".tmp-0123456789ab")) << "half";
  auto lib = open_library(dir.path(), VolumeProbe(std::make_shared<os::FakeVolumes>()));
  ASSERT_TRUE(lib) << lib.error_text();
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename().string());
  // A directory is listed in no fixed order, so both lists are sorted before they are compared.
  std::sort(left.begin(), left.end());
  auto expected = kept;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
}

TEST(WaveformStore, SizeLimitUnknownSongsAndFailedWrites) {
  Analysis a;
  a.song("s", 1, "mp3", 1);
  // The limit itself is allowed; one byte more is refused and leaves the stored waveform in place.
  EXPECT_TRUE(*store_waveform(*a.lib, "s", std::string(kMaxWaveformBytes, 'x')));
  auto big = store_waveform(*a.lib, "s", std::string(kMaxWaveformBytes + 1, 'y'));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error_text(), "waveform too large");
  EXPECT_EQ(read_waveform(*a.lib, "s")->value().size(), kMaxWaveformBytes);

  auto unknown = store_waveform(*a.lib, "nobody", "x");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
  EXPECT_FALSE(*read_waveform(*a.lib, "nobody"));
  EXPECT_FALSE(*waveform_ref_for(*a.lib, "nobody"));

  // A write that cannot happen leaves the stored waveform and the row as they were.
  std::string ref = a.col("s", "waveform_ref");
  fs::path folder = a.lib->waveforms_dir();
  // With a plain file where the folder was, no file can be created below it. This also holds for a
  // test run as root, which changed permissions would not stop.
  fs::rename(folder, a.dir / "moved-away");
  write_bytes(folder, "not a folder");
  auto failed = store_waveform(*a.lib, "s", "new");
  EXPECT_FALSE(failed);
  fs::remove(folder);
  fs::rename(a.dir / "moved-away", folder);
  // The row must name a new waveform only once its file is written, or it would point at a file
  // that does not exist.
  EXPECT_EQ(a.col("s", "waveform_ref"), ref);
  EXPECT_EQ(read_waveform(*a.lib, "s")->value().size(), kMaxWaveformBytes);
}

}  // namespace
}  // namespace vt::library
