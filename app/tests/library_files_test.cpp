// Songs on disk as the scan and the library routes give them: real audio
// files in a folder on a fake drive, scanned by the scan worker, read back
// through the search, status and media routes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>

#include "app/protocol/library/library_routes.h"
#include "app/protocol/library/media_route.h"
#include "app/protocol/route_families.h"
#include "app/runtime.h"
#include "app/state.h"
#include "app/tests/fake_drive_state.h"
#include "os/thread.h"
#include "os/volumes.h"
#include "test_folder.h"
#include "vt-library/library.h"
#include "vt-library/library_folders.h"
#include "vt-library/tests/fixtures.h"

namespace vt::app {
namespace {

namespace fs = std::filesystem;
using J = nlohmann::json;
using library::testing::make_audio;
using library::testing::read_bytes;
using library::testing::sql;
using library::testing::sql_value;

struct FolderRig {
  test::TestFolder dir;
  std::shared_ptr<os::FakeVolumes> drives = std::make_shared<os::FakeVolumes>();
  fs::path drive = dir / "drive";
  fs::path music = drive / "Set";
  Runtime runtime{Runtime::Options{.workers = 2, .blocking = 2}};
  AppHandle app;
  int64_t folder = 0;

  FolderRig() {
    ::setenv(os::kBackgroundPriorityVariable, "normal", 1);
    fs::create_directories(music);
    app.state = testing::state_with_fake_drive_library(dir, drive, drives);
    app.runtime = &runtime;
  }
  ~FolderRig() { wait_for_scan(); }
  library::Library& lib() { return *app.state->library; }

  ProtocolResponse call(const std::string& method, const std::string& target, std::string body = "") {
    ProtocolRequest r;
    r.method = method;
    r.uri = "vantztolve://localhost" + target;
    r.body = std::move(body);
    if (target.starts_with("/__desktop/media/")) return handle_media_request(app, std::move(r));
    return handle_library_api(app, std::move(r));
  }
  J json(const std::string& method, const std::string& target, std::string body = "") {
    auto a = call(method, target, std::move(body));
    EXPECT_EQ(a.status, 200) << method << " " << target << " " << a.body.substr(0, 300);
    return J::parse(a.body, nullptr, false);
  }

  void wait_for_scan() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (app.state && app.state->library->scan_running.load() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The first scan adds the folder; later ones are the folder's Rescan.
  // Gives the status's "scan" object once the scan has ended.
  J scan() {
    if (!folder) {
      auto id = library::add_library_folder(app.state->library, music.string());
      EXPECT_TRUE(id) << id.error_text();
      folder = id ? *id : 0;
    } else {
      EXPECT_EQ(json("POST", "/__desktop/library/folders/rescan", J{{"id", folder}}.dump()), (J{{"ok", true}}));
    }
    wait_for_scan();
    J scan = json("GET", "/__desktop/library/status")["scan"];
    EXPECT_EQ(scan["state"], "done") << scan;
    return scan;
  }
  // The songs the library lists, by relative path shown.
  std::map<std::string, J> rows() {
    std::map<std::string, J> out;
    const J page = json("GET", "/__desktop/library/search?limit=400");
    for (const J& row : page["rows"]) out[row["relPath"].get<std::string>()] = row;
    return out;
  }
  // The bytes the media route serves for a song.
  std::string media(const std::string& id) {
    auto a = call("GET", "/__desktop/media/" + id);
    EXPECT_EQ(a.status, 200) << id << " " << a.body.substr(0, 200);
    return a.body;
  }
};

J counts(const J& scan) {
  return {{"added", scan["added"]}, {"updated", scan["updated"]}, {"unchanged", scan["unchanged"]},
          {"moved", scan["moved"]}, {"missing", scan["missing"]}};
}
J counts(int added, int updated, int unchanged, int moved, int missing) {
  return {{"added", added}, {"updated", updated}, {"unchanged", unchanged}, {"moved", moved}, {"missing", missing}};
}

const char* const kMp3 = "-c:a libmp3lame -b:a 128k";

// A song moved into a sub-folder keeps its id and analysis; a different file
// put where it was afterwards is a new song, whether a rescan finds it or the
// DJ adds it by hand, and the moved song stays listed as it was.
TEST(LibraryFiles, ANewFileAtAMovedSongsOldPathIsANewSong) {
  for (bool by_hand : {false, true}) {
    SCOPED_TRACE(by_hand ? "added by hand" : "found by a rescan");
    FolderRig rig;
    ASSERT_TRUE(rig.app.state);
    ASSERT_TRUE(make_audio(rig.music / "a.mp3", kMp3, 2.0));
    EXPECT_EQ(counts(rig.scan()), counts(1, 0, 0, 0, 0));
    const std::string moved = rig.rows().at("Set/a.mp3")["id"];
    sql(rig.lib(), "UPDATE tracks SET bpm = 124, analysis_version = 'v3' WHERE id = '" + moved + "'");

    fs::create_directories(rig.music / "sub");
    fs::rename(rig.music / "a.mp3", rig.music / "sub" / "a.mp3");
    EXPECT_EQ(counts(rig.scan()), counts(0, 0, 0, 1, 0));
    ASSERT_EQ(rig.rows().at("Set/sub/a.mp3")["id"], moved);

    ASSERT_TRUE(make_audio(rig.music / "a.mp3", kMp3, 3.0));
    if (by_hand) {
      auto ids = library::add_files(rig.lib(), {(rig.music / "a.mp3").string()});
      ASSERT_TRUE(ids && ids->size() == 1) << ids.error_text();
      EXPECT_NE(ids->front(), moved);
    } else {
      EXPECT_EQ(counts(rig.scan()), counts(1, 0, 1, 0, 0));
    }
    auto rows = rig.rows();
    ASSERT_EQ(rows.size(), 2u) << J(rows);
    const J& fresh = rows.at("Set/a.mp3");
    const J& kept = rows.at("Set/sub/a.mp3");
    EXPECT_NE(fresh["id"], moved);
    EXPECT_EQ(fresh["bpm"], nullptr);
    EXPECT_EQ(fresh["analysisVersion"], nullptr);
    EXPECT_EQ(kept["id"], moved);
    EXPECT_EQ(kept["bpm"], 124);
    EXPECT_EQ(kept["analysisVersion"], "v3");
    EXPECT_EQ(rig.media(fresh["id"]), read_bytes(rig.music / "a.mp3"));
    EXPECT_EQ(rig.media(moved), read_bytes(rig.music / "sub" / "a.mp3"));

    // Nothing changes on the next rescan, and adding the moved song by hand
    // finds it under its own id.
    EXPECT_EQ(counts(rig.scan()), counts(0, 0, 2, 0, 0));
    auto again = library::add_files(rig.lib(), {(rig.music / "sub" / "a.mp3").string()});
    ASSERT_TRUE(again) << again.error_text();
    EXPECT_EQ(*again, std::vector<std::string>{moved});
  }
}

// Linux file names are bytes: two old Latin-1 names that differ only in a
// byte that is not UTF-8 are two songs, each opening its own file, both shown
// with the replacement character.
TEST(LibraryFiles, NamesThatAreNotUtf8StayApartAndOpen) {
  FolderRig rig;
  ASSERT_TRUE(rig.app.state);
  const std::string grave = "caf\xe8.mp3", acute = "caf\xe9.mp3";
  ASSERT_TRUE(make_audio(rig.music / grave, kMp3, 2.0));
  ASSERT_TRUE(make_audio(rig.music / "old" / acute, kMp3, 3.0));
  fs::rename(rig.music / "old" / acute, rig.music / acute);
  EXPECT_EQ(counts(rig.scan()), counts(2, 0, 0, 0, 0));

  J rows = rig.json("GET", "/__desktop/library/search?limit=400")["rows"];
  ASSERT_EQ(rows.size(), 2u) << rows;
  EXPECT_NE(rows[0]["id"], rows[1]["id"]);
  std::map<std::string, std::string> served;
  for (const J& row : rows) {
    EXPECT_EQ(row["fileName"], "caf\xEF\xBF\xBD.mp3");
    EXPECT_EQ(row["relPath"], "Set/caf\xEF\xBF\xBD.mp3");
    EXPECT_EQ(row["playable"], true);
    EXPECT_EQ(row["available"], true);
    served[rig.media(row["id"])] = row["id"];
  }
  EXPECT_EQ(served.size(), 2u) << "each song serves its own file";
  EXPECT_TRUE(served.count(read_bytes(rig.music / grave)));
  EXPECT_TRUE(served.count(read_bytes(rig.music / acute)));

  EXPECT_EQ(counts(rig.scan()), counts(0, 0, 2, 0, 0));
  auto by_hand = library::add_files(rig.lib(), {(rig.music / acute).string()});
  ASSERT_TRUE(by_hand && by_hand->size() == 1) << by_hand.error_text();
  EXPECT_EQ(served.at(read_bytes(rig.music / acute)), by_hand->front());
}

// A broken file is said to be broken, scan after scan: an MP3 cut short
// (its header still names the whole length) and a text file named .mp3 are
// listed as unreadable and counted and sampled as files that couldn't be
// read, by the scan that reads them and by every rescan that finds them
// unchanged. A song of a variable bit rate without a header naming its
// length is listed at the length its frames play.
TEST(LibraryFiles, BrokenFilesAreSaidAsBrokenAndAVariableRateSongHasItsLength) {
  FolderRig rig;
  ASSERT_TRUE(rig.app.state);
  ASSERT_TRUE(make_audio(rig.dir / "whole.mp3", kMp3, 10.0));
  library::testing::write_bytes(rig.music / "cut.mp3", read_bytes(rig.dir / "whole.mp3").substr(0, 30000));
  library::testing::write_bytes(rig.music / "notes.mp3", "Set list for Friday\n");
  // Five minutes: loud noise, then a quiet tone, so its first frames are its largest.
  const std::string vbr = (rig.music / "vbr.mp3").string();
  ASSERT_EQ(std::system(("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
                         "'anoisesrc=d=20:c=pink:a=0.3:r=44100' -f lavfi -i "
                         "'sine=frequency=440:sample_rate=44100:duration=280' -filter_complex "
                         "'[0][1]concat=n=2:v=0:a=1' -c:a libmp3lame -q:a 2 -write_xing 0 '" + vbr + "'").c_str()),
            0);

  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass ? "rescan" : "first scan");
    J scan = rig.scan();
    EXPECT_EQ(counts(scan), pass ? counts(0, 0, 3, 0, 0) : counts(3, 0, 0, 0, 0));
    EXPECT_EQ(scan["errors"], 2);
    std::map<std::string, std::string> samples;
    for (const J& e : scan["errorSamples"]) samples[e["path"].get<std::string>()] = e["error"];
    ASSERT_EQ(samples.size(), 2u) << scan;
    EXPECT_TRUE(samples[(rig.music / "cut.mp3").string()].starts_with("cut short: it holds 0:01 of its 0:10"))
        << scan;
    EXPECT_FALSE(samples[(rig.music / "notes.mp3").string()].empty()) << scan;
    EXPECT_EQ(rig.json("GET", "/__desktop/library/status")["folders"][0]["lastScanErrors"], 2);

    auto rows = rig.rows();
    for (const char* broken : {"Set/cut.mp3", "Set/notes.mp3"}) {
      EXPECT_EQ(rows[broken]["status"], "unreadable") << broken;
      EXPECT_EQ(rows[broken]["playable"], false) << broken;
    }
    EXPECT_EQ(rows["Set/vbr.mp3"]["status"], "ok");
    EXPECT_EQ(rows["Set/vbr.mp3"]["playable"], true);
    EXPECT_NEAR(rows["Set/vbr.mp3"]["durationMs"].get<double>(), 300000, 1000) << rows["Set/vbr.mp3"];
  }
}

}  // namespace
}  // namespace vt::app
