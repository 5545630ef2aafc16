/*
 * Calls the library and media handlers directly with hand-built requests, then checks status,
 * headers and bodies against a library whose one drive is a temporary folder. LibraryRig owns the
 * state, runtime and dialog shell, and raises the library's scan_running flag so that queued
 * folders stay in the queue. FolderRig builds on it but lowers the flag again, so adding or
 * rescanning a folder starts the worker, and each scan is waited out before its counts are read.
 * Many tests also reach behind the routes, through SQL, the scan queue or the scan state, to set
 * up a case or see what was stored. Files must be on disk before the scan or add call that is to
 * find them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>

#include "app/bridge/dropped_paths.h"
#include "os/thread.h"
#include "app/protocol/library/library_routes.h"
#include "app/protocol/library/media_route.h"
#include "app/protocol/route_families.h"
#include "app/runtime.h"
#include "app/state.h"
#include "app/tests/fake_drive_state.h"
#include "os/credentials.h"
#include "os/shell_fake.h"
#include "os/volumes.h"
#include "test_folder.h"
#include "vt-library/library.h"
#include "vt-library/library_folders.h"
#include "vt-library/scan_state.h"
#include "vt-library/waveform_store.h"
#include "vt-library/tests/fixtures.h"
#include "vt-library/track.h"

namespace vt::app {
namespace {

namespace fs = std::filesystem;
using J = nlohmann::json;
using library::testing::sql;
using library::testing::sql_value;
using library::testing::make_audio;
using library::testing::read_bytes;

// A shell whose dialogs answer what the test set, and count their calls.
class DialogShell : public os::FakeShell {
 public:
  // Unset until a test fills it; the picker then passes on "nothing chosen", which the folder
  // route answers as cancelled.
  std::optional<fs::path> folder;
  // Handed over unfiltered, so a test can include a file of a kind the library skips.
  std::vector<fs::path> files;
  // Titles in the order the two pickers were opened. The Add-music window is not noted here, so an
  // empty list shows that neither picker came up.
  std::vector<std::string> titles;

  // Calls done before returning, so the answer is there without an event loop turning.
  void pick_folder(os::FolderDialogOptions options, os::FolderDialogDone done) override {
    titles.push_back(options.title);
    done(folder);
  }
  void pick_files(os::FileDialogOptions options, os::FilesDialogDone done) override {
    titles.push_back(options.title);
    // One filter holding the twelve extensions; the Add-music window, in contrast, is offered a
    // second one for all files.
    EXPECT_EQ(options.filters.size(), 1u);
    EXPECT_EQ(options.filters[0].extensions.size(), 12u);
    done(files);
  }
  // Runs the work at once on the calling thread. Together with on_loop_thread() answering true,
  // the test's own thread plays the loop thread and nothing waits in a queue.
  void dispatch(std::function<void()> fn) override { fn(); }
  bool on_loop_thread() const override { return true; }
};

// The application state with its library on one fake fixed drive mounted at
// a temporary folder; the scan worker is kept from starting, so queued
// folders stay visible in the status.
struct LibraryRig {
  // Members are destroyed in reverse order, so app goes before the shell and runtime it points to,
  // and the temporary folder goes last. Keep dir first: drive is built from it.
  test::TestFolder dir;
  std::shared_ptr<os::FakeVolumes> drives = std::make_shared<os::FakeVolumes>();
  // A folder below dir rather than dir itself, which leaves room for files that are in the
  // temporary folder but off the drive.
  fs::path drive = dir / "drive";
  Runtime runtime{Runtime::Options{.workers = 2, .blocking = 2}};
  DialogShell shell;
  AppHandle app;

  LibraryRig() {
    app.state = testing::state_with_fake_drive_library(dir, drive, drives);
    // Without a state the runtime and shell stay unset too, so a test must not make calls on such
    // a rig.
    if (!app.state) return;
    // To the library this looks like a worker already running: adding or rescanning a folder then
    // only queues it.
    app.state->library->scan_running.store(true);
    app.runtime = &runtime;
    app.shell = &shell;
  }
  // No worker will lower the flag raised by the constructor, so it is lowered here before the
  // library goes. In a FolderRig the derived destructor runs first and has already waited for the
  // real worker.
  ~LibraryRig() {
    if (app.state) app.state->library->scan_running.store(false);
  }
  library::Library& lib() { return *app.state->library; }

  // Picks the handler by the target's prefix and gives back the raw answer, for checks on headers
  // and bytes that json() does not allow.
  ProtocolResponse call(const std::string& method, const std::string& target, std::string body = "") {
    ProtocolRequest r;
    r.method = method;
    r.uri = "vantztolve://localhost" + target;
    r.body = std::move(body);
    if (target.starts_with("/__desktop/media/")) return handle_media_request(app, std::move(r));
    return handle_library_api(app, std::move(r));
  }
  // Also checks the two headers on each answer, errors included, so it suits only routes that
  // answer with this exact JSON content type. A body that does not parse gives a discarded value
  // instead of throwing, and the comparison in the test then fails.
  J json(const std::string& method, const std::string& target, std::string body = "", int status = 200) {
    auto a = call(method, target, std::move(body));
    EXPECT_EQ(a.status, status) << method << " " << target << " " << a.body.substr(0, 300);
    EXPECT_EQ(*a.headers.first("Content-Type"), "application/json; charset=utf-8") << target;
    EXPECT_EQ(*a.headers.first("Cache-Control"), "no-store") << target;
    return J::parse(a.body, nullptr, false);
  }

  // Song files on the drive (their bytes are no real audio, so they have no
  // tags), added as songs of no folder; gives their ids.
  std::vector<std::string> songs(const std::vector<std::string>& names) {
    std::vector<std::string> paths;
    for (const auto& n : names) {
      // The bytes carry the file's name, so a media answer shows which file was opened.
      library::testing::write_bytes(drive / n, "bytes of " + n);
      paths.push_back((drive / n).string());
    }
    auto ids = library::add_files(lib(), paths);
    EXPECT_TRUE(ids) << ids.error_text();
    // A failed add gives an empty list, which is why callers check the size before they index it.
    return ids ? *ids : std::vector<std::string>{};
  }
  // A copy taken under the queue's own lock, front of the queue first.
  std::vector<int64_t> queued() {
    std::lock_guard lock(lib().scan_queue_mu);
    return {lib().scan_queue.begin(), lib().scan_queue.end()};
  }
};

// Compared as a whole object, so an answer with a further field, such as the media route's "code",
// would not match.
J error(const std::string& text) { return J{{"error", text}}; }

TEST(LibraryRoutes, QueryReaders) {
  // The whole text must be one signed decimal number within int64. One past either end is refused,
  // not clamped: 9223372036854775807 is read, 9223372036854775808 gives nothing. A leading space,
  // a fraction, an exponent or a hex prefix refuses the text too.
  const std::pair<const char*, std::optional<int64_t>> numbers[] = {
      {"0", 0},    {"+12", 12},  {"-7", -7}, {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt}, {"", std::nullopt}, {"-", std::nullopt}, {" 1", std::nullopt},
      {"1.5", std::nullopt},  {"1e2", std::nullopt}, {"0x10", std::nullopt},
  };
  for (auto [text, value] : numbers) EXPECT_EQ(whole_number_text(text), value) << text;

  // The first of two equal names wins, and a plus sign is read as a space.
  EXPECT_EQ(query_value("q=a+b&q=second", "q"), "a b");
  // Empty pairs are passed over. %41 becomes A, while %zz is no hex code and stays as written.
  EXPECT_EQ(query_value("&&q=%41%zz", "q"), "A%zz");
  // A name without "=" is present with an empty value, which differs from a name that is absent.
  // Names are matched by case.
  EXPECT_EQ(query_value("flag&x=1", "flag"), "");
  EXPECT_EQ(query_value("Q=1", "q"), std::nullopt);

  auto defaults = search_request_from_query("");
  EXPECT_EQ(defaults.query, "");
  EXPECT_EQ(defaults.folder, std::nullopt);
  EXPECT_EQ(defaults.sort, library::SortBy::Artist);
  EXPECT_FALSE(defaults.desc);
  EXPECT_EQ(defaults.offset, 0);
  EXPECT_EQ(defaults.limit, 400);
  EXPECT_TRUE(defaults.all);

  // A value that cannot be used falls back to its default and the request goes on: "BPM" is not
  // "bpm", desc is not turned on by "true", all is not turned off by "false", and "x" and "3.0"
  // are not whole numbers. The offset -10 is a whole number and passes through; the search itself
  // makes it 0 later.
  auto odd = search_request_from_query("sort=BPM&desc=true&all=false&limit=x&folder=3.0&offset=-10");
  EXPECT_EQ(odd.sort, library::SortBy::Artist);
  EXPECT_FALSE(odd.desc);
  EXPECT_TRUE(odd.all);
  EXPECT_EQ(odd.limit, 400);
  EXPECT_EQ(odd.folder, std::nullopt);
  EXPECT_EQ(odd.offset, -10);

  // The flags take "1" and "0". The reader sets no upper bound on the limit: 5000 comes through
  // unchanged.
  auto set = search_request_from_query("sort=bpm&desc=1&all=0&limit=5000&folder=7&offset=3&q=x");
  EXPECT_EQ(set.sort, library::SortBy::Bpm);
  EXPECT_TRUE(set.desc);
  EXPECT_FALSE(set.all);
  EXPECT_EQ(set.limit, 5000);
  EXPECT_EQ(set.folder, 7);
  EXPECT_EQ(set.offset, 3);
}

TEST(LibraryRoutes, UnknownRoutesAndStatus) {
  LibraryRig rig;
  // A known path with the wrong method, a path in the wrong case and a path lacking its id all end
  // in the same 404; there is no separate answer for a wrong method.
  const std::pair<const char*, const char*> unknown[] = {
      {"GET", "/__desktop/library/analysis/x"}, {"GET", "/__desktop/library/tracks"},
      {"POST", "/__desktop/library/status"},    {"PUT", "/__desktop/library/status"},
      {"GET", "/__desktop/library/Status"},     {"GET", "/__desktop/library/waveform"},
      {"DELETE", "/__desktop/library/tracks"},  {"POST", "/__desktop/library/analysis"},
  };
  for (auto [method, target] : unknown)
    EXPECT_EQ(rig.json(method, target, "", 404), error("unknown library endpoint")) << method << " " << target;

  // The route prefix given twice still reaches the status route; the media route accepts the same
  // doubling.
  J status = rig.json("GET", "/__desktop/library/__desktop/library/status");
  EXPECT_EQ(status["tracks"], (J{{"total", 0}, {"available", 0}, {"withBpm", 0}}));
  EXPECT_EQ(status["folders"], J::array());
  EXPECT_EQ(status["queued"], J::array());
  EXPECT_EQ(status["rev"], rig.lib().rev());
  // Idle although the rig has raised scan_running: this state does not follow that flag.
  EXPECT_EQ(status["scan"]["state"], "idle");
  EXPECT_EQ(status["scan"]["rootId"], 0);
  EXPECT_EQ(status["scan"]["current"], "");
  EXPECT_EQ(status["scan"]["errorSamples"], J::array());
  EXPECT_EQ(status["scan"]["message"], nullptr);
  // Twelve formats are scanned but eleven are named playable, so the two lists are not
  // interchangeable.
  EXPECT_EQ(status["formats"]["scanned"].size(), 12u);
  EXPECT_EQ(status["formats"]["playable"][0], "mp3");
  EXPECT_EQ(status["formats"]["playable"].size(), 11u);
}

TEST(LibraryRoutes, SearchTracksAndUnanalyzed) {
  LibraryRig rig;
  auto ids = rig.songs({"alpha.mp3", "beta.flac", "gamma.wav"});
  ASSERT_EQ(ids.size(), 3u);

  // The answer reports the offset really used: -10 comes back as 0, with all three songs.
  J all = rig.json("GET", "/__desktop/library/search?offset=-10");
  EXPECT_EQ(all["total"], 3);
  EXPECT_EQ(all["offset"], 0);
  EXPECT_EQ(all["rows"].size(), 3u);
  EXPECT_TRUE(all["tookMs"].is_number());
  EXPECT_EQ(rig.json("GET", "/__desktop/library/search?q=be")["rows"][0]["fileName"], "beta.flac");
  // A limit of 0 is raised to 1, so the page is not empty.
  EXPECT_EQ(rig.json("GET", "/__desktop/library/search?limit=0")["rows"].size(), 1u);
  // An unknown folder id filters everything out; it is not an error.
  EXPECT_EQ(rig.json("GET", "/__desktop/library/search?folder=99")["total"], 0);

  // Songs come back in the order asked for, here the third before the first. The number 5 and the
  // unknown id are dropped without an error.
  J tracks = rig.json("POST", "/__desktop/library/tracks", J{{"ids", {ids[2], 5, "nope", ids[0]}}}.dump());
  ASSERT_EQ(tracks["tracks"].size(), 2u);
  EXPECT_EQ(tracks["tracks"][0]["id"], ids[2]);
  EXPECT_EQ(tracks["tracks"][0]["status"], "ok");
  EXPECT_EQ(tracks["tracks"][0]["available"], true);
  EXPECT_EQ(tracks["tracks"][0]["cloud"], nullptr);
  EXPECT_EQ(tracks["tracks"][1]["id"], ids[0]);
  // A body that is not JSON counts as an empty list here, whereas the analysis route refuses one
  // with 400.
  EXPECT_EQ(rig.json("POST", "/__desktop/library/tracks", "not json"), (J{{"tracks", J::array()}}));

  // Only the first 2000 ids are looked up.
  std::vector<std::string> many(1999, "d_unknown");
  // 1999 unknown ids and then a real one: the real id stands at place 2000, the last that is
  // looked up. The repeats each use up a place.
  many.push_back(ids[1]);
  EXPECT_EQ(rig.json("POST", "/__desktop/library/tracks", J{{"ids", many}}.dump())["tracks"].size(), 1u);
  // One more in front pushes the real id to place 2001, past the cap, and nothing is found.
  many.insert(many.begin(), "d_unknown");
  EXPECT_EQ(rig.json("POST", "/__desktop/library/tracks", J{{"ids", many}}.dump())["tracks"].size(), 0u);

  EXPECT_EQ(rig.json("GET", "/__desktop/library/unanalyzed")["ids"].size(), 3u);
  EXPECT_EQ(rig.json("GET", "/__desktop/library/unanalyzed?limit=1")["ids"].size(), 1u);
  // A negative limit and an unreadable one both leave the three songs in the list, unlike the
  // search, where 0 becomes 1.
  EXPECT_EQ(rig.json("GET", "/__desktop/library/unanalyzed?limit=-1")["ids"].size(), 3u);
  EXPECT_EQ(rig.json("GET", "/__desktop/library/unanalyzed?limit=x")["ids"].size(), 3u);
  EXPECT_EQ(rig.json("GET", "/__desktop/library/status")["tracks"],
            (J{{"total", 3}, {"available", 3}, {"withBpm", 0}}));
}

TEST(LibraryRoutes, AnalysisAndWaveforms) {
  LibraryRig rig;
  // Only one song is stored, so the SQL reads below can do without a WHERE.
  auto ids = rig.songs({"one.mp3"});
  ASSERT_EQ(ids.size(), 1u);
  const std::string analysis = "/__desktop/library/analysis/" + ids[0];

  // The unknown field "other" is accepted, and the grid is stored as compact JSON text, "[1,2]".
  EXPECT_EQ(rig.json("POST", analysis, R"({"bpm": 124.5, "firstBeatSec": 0.25, "confidence": 0.9,
                                          "analysisVersion": "v3", "grid": [1, 2], "other": {"x": 1}})"),
            (J{{"ok", true}}));
  // A bpm of 0 is answered with ok but not stored, and the null in the next post does not clear
  // the value either: 124.5 is still there afterwards. Posts add to the stored analysis, so the
  // key arrives without touching bpm or version.
  EXPECT_EQ(rig.json("POST", analysis, R"({"bpm": 0})"), (J{{"ok", true}}));
  EXPECT_EQ(rig.json("POST", analysis, R"({"bpm": null, "key": "8A"})"), (J{{"ok", true}}));
  J song = rig.json("POST", "/__desktop/library/tracks", J{{"ids", {ids[0]}}}.dump())["tracks"][0];
  EXPECT_EQ(song["bpm"], 124.5);
  EXPECT_EQ(song["key"], "8A");
  EXPECT_EQ(song["analysisVersion"], "v3");
  EXPECT_EQ(sql_value(rig.lib(), "SELECT grid_json FROM tracks"), "[1,2]");
  // An unknown or empty song id is answered with status 200 and ok false, not with 404.
  EXPECT_EQ(rig.json("POST", "/__desktop/library/analysis/d_nobody", R"({"key": "1A"})"), (J{{"ok", false}}));
  EXPECT_EQ(rig.json("POST", "/__desktop/library/analysis/", "{}"), (J{{"ok", false}}));

  // Each text is only the start of the message and stops before the column number or just after
  // it, so the tests hold to the wording and the line.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"bpm": 120, "bpm": 121})", "duplicate field `bpm` at line 1 column"},
      {R"({"bpm": "120"})", "invalid type: string \"120\", expected f64 at line 1 column"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"key": "8A"} x)", "trailing characters at line 1 column"},
  };
  for (auto [body, text] : bad) {
    J answer = rig.json("POST", analysis, body, 400);
    EXPECT_TRUE(answer["error"].get<std::string>().starts_with(text)) << body << " -> " << answer;
  }
  EXPECT_EQ(sql_value(rig.lib(), "SELECT musical_key FROM tracks"), "8A") << "refused bodies store nothing";

  const std::string waveform = "/__desktop/library/waveform/" + ids[0];
  EXPECT_EQ(rig.json("GET", waveform, "", 404), error("no cached waveform"));
  EXPECT_EQ(rig.json("POST", waveform, R"({"v":1,"bins":512})"), (J{{"ok", true}}));
  // Read with call(), since a stored waveform is given back as the exact text posted and its
  // content type has no charset, which json() would reject.
  auto stored = rig.call("GET", waveform);
  EXPECT_EQ(stored.status, 200);
  EXPECT_EQ(stored.body, R"({"v":1,"bins":512})");
  EXPECT_EQ(*stored.headers.first("Content-Type"), "application/json");
  EXPECT_EQ(*stored.headers.first("Cache-Control"), "no-store");

  // One byte over the limit, the smallest size that is refused.
  std::string huge(library::kMaxWaveformBytes + 1, ' ');
  // The song is looked up before the size is judged: for an unknown song the same huge body gives
  // ok false with status 200, not the 400 below.
  EXPECT_EQ(rig.json("POST", "/__desktop/library/waveform/d_nobody", huge), (J{{"ok", false}}));
  EXPECT_EQ(rig.json("POST", waveform, huge, 400), error("waveform too large"));
  EXPECT_EQ(rig.call("GET", waveform).body, R"({"v":1,"bins":512})") << "the stored waveform stays";
  std::string encoded = ids[0];
  // The id is matched as it stands in the path. With its second character replaced by a percent
  // code it names no stored waveform.
  encoded.replace(1, 1, "%5F");
  EXPECT_EQ(rig.json("GET", "/__desktop/library/waveform/" + encoded, "", 404), error("no cached waveform"));
}

TEST(LibraryRoutes, FoldersRemoveRescanAndScanFlags) {
  LibraryRig rig;
  fs::create_directories(rig.drive / "Sets");
  fs::create_directories(rig.drive / "More");
  auto sets = library::add_library_folder(rig.app.state->library, (rig.drive / "Sets").string());
  auto more = library::add_library_folder(rig.app.state->library, (rig.drive / "More").string());
  ASSERT_TRUE(sets && more);
  // Adding the two folders queued both. The queue is emptied so the checks below see only what the
  // rescan route puts in; no worker runs in this rig, so the lock is not taken.
  rig.lib().scan_queue.clear();
  library::testing::write_bytes(rig.drive / "Sets" / "x.mp3", "x");
  ASSERT_TRUE(library::add_files(rig.lib(), {(rig.drive / "Sets" / "x.mp3").string()}));
  // Ties the only song to the Sets folder, so that removing the folder has one song to take with
  // it.
  sql(rig.lib(), "UPDATE tracks SET root_id = " + std::to_string(*sets));

  // The id must be a JSON whole number: text, a fraction, a missing field, an empty body and a
  // number one past the int64 range are each refused.
  for (const char* body : {R"({"id": "3"})", R"({"id": 3.5})", "{}", "", R"({"id": 9223372036854775808})"})
    EXPECT_EQ(rig.json("POST", "/__desktop/library/folders/remove", body, 400), error("id required")) << body;
  // A well-formed id that matches no folder succeeds and removes nothing.
  EXPECT_EQ(rig.json("POST", "/__desktop/library/folders/remove", R"({"id": -1})"),
            (J{{"ok", true}, {"removedTracks", 0}}));

  EXPECT_EQ(rig.json("POST", "/__desktop/library/folders/rescan", R"({"id": 7})"), (J{{"ok", true}}));
  EXPECT_EQ(rig.queued(), std::vector<int64_t>{7});
  rig.lib().scan_queue.clear();
  // A null id asks for every folder. More comes before Sets although it was added after it, so the
  // queue does not follow the order of adding.
  EXPECT_EQ(rig.json("POST", "/__desktop/library/folders/rescan", R"({"id": null})"), (J{{"ok", true}}));
  EXPECT_EQ(rig.queued(), (std::vector<int64_t>{*more, *sets})) << "every folder, in display order";
  EXPECT_EQ(rig.json("GET", "/__desktop/library/status")["queued"], (J{*more, *sets}));

  // Removing a folder takes its song and also its place in the queue, which leaves only More
  // waiting.
  EXPECT_EQ(rig.json("POST", "/__desktop/library/folders/remove", J{{"id", *sets}}.dump()),
            (J{{"ok", true}, {"removedTracks", 1}}));
  EXPECT_EQ(rig.queued(), std::vector<int64_t>{*more});
  EXPECT_EQ(rig.json("GET", "/__desktop/library/status")["folders"].size(), 1u);

  // A folder whose scan does not stop in time is refused, with nothing removed.
  rig.lib().scan_state().root_id.store(*more);
  // Folder id and phase together make it look as if More is being read. No worker exists to leave
  // that phase, so the wait of one millisecond must run out.
  rig.lib().scan_state().phase.store(uint8_t(library::ScanPhase::Reading));
  // Called directly, because the wait can be given here and kept short.
  auto busy = library::remove_root(rig.lib(), *more, std::chrono::milliseconds(1));
  EXPECT_EQ(busy.error_text(), library::kFolderStillScanning);
  // Ends the pretended scan, so that nothing later takes the folder for busy.
  rig.lib().scan_state().phase.store(uint8_t(library::ScanPhase::Done));

  auto& scan = rig.lib().scan_state();
  // The pause route does not need a readable body.
  EXPECT_EQ(rig.json("POST", "/__desktop/library/scan/pause", "garbage"), (J{{"ok", true}}));
  EXPECT_TRUE(scan.pause.load());
  EXPECT_EQ(rig.json("POST", "/__desktop/library/scan/resume"), (J{{"ok", true}}));
  EXPECT_FALSE(scan.pause.load());
  // Lowered first, since earlier steps may have raised it; the check below then proves that the
  // route did.
  scan.cancel.store(false);
  EXPECT_EQ(rig.json("POST", "/__desktop/library/scan/cancel"), (J{{"ok", true}}));
  EXPECT_TRUE(scan.cancel.load());
}

// The first status that says "done" already counts the scan's last batch
// (the scan writes its songs in batches of 400). Songs of an unplugged drive
// make each count take long enough that a scan ending while the status is
// being read is the likely case.
TEST(LibraryRoutes, TheFirstDoneOfAScanComesWithItsFinalCounts) {
  LibraryRig rig;
  rig.lib().scan_running.store(false);  // this one scans
  ::setenv(os::kBackgroundPriorityVariable, "normal", 1);
  // 700 songs make one full batch of 400 and a last one of 300. A status that said "done" too
  // early would count 50400 songs instead of 50700.
  constexpr int kSongs = 700, kElsewhere = 50000;
  // A drive that is not mounted. Its songs are still part of the total, but the scan of the other
  // drive does not touch them.
  sql(rig.lib(), "INSERT INTO volumes (id, volume_key, kind, last_mount, mounted) VALUES (99, 'serial:99', "
                 "'removable', '/nowhere', 0)");
  // The recursive query yields the numbers 1 to 50000 and makes one row from each, with ids away1,
  // away2 and so on; one statement instead of 50000 inserts.
  sql(rig.lib(), "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                     std::to_string(kElsewhere) +
                     ") INSERT INTO tracks (id, volume_id, rel_path, file_name, ext, file_size, mtime_ms, "
                     "date_added, last_scanned) SELECT 'away' || i, 99, 'a/' || i, i || '.mp3', 'mp3', 1, 1, 1, 1 "
                     "FROM n");
  for (int i = 0; i < kSongs; ++i)
    library::testing::write_bytes(rig.drive / "Set" / ("song" + std::to_string(i) + ".mp3"), "not audio");
  // The song files have to be written by now: with the flag lowered, the add call below starts the
  // scan.
  rig.shell.folder = rig.drive / "Set";
  J folder = rig.json("POST", "/__desktop/library/folders/add", "{}");
  ASSERT_EQ(folder["ok"], true) << folder;
  // Keeps a scan that hangs from hanging the test; the check for "done" then fails and prints the
  // scan's last status.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  J status;
  do {
    // Asked again without a pause, to catch the first status after the scan ends rather than a
    // later one.
    status = rig.json("GET", "/__desktop/library/status");
    // The folder's id is set a moment before its worker leaves "idle".
    if (status["scan"]["rootId"] == folder["folderId"] && status["scan"]["state"] != "idle" &&
        status["scan"]["state"] != "listing" && status["scan"]["state"] != "reading")
      break;
  } while (std::chrono::steady_clock::now() < deadline);
  // State and total are read from the same answer. Asking again for the total would hide a count
  // that came late.
  EXPECT_EQ(status["scan"]["state"], "done") << status["scan"];
  EXPECT_EQ(status["tracks"]["total"], kSongs + kElsewhere);
  // The worker lets go of the library before the rig does.
  while (rig.lib().scan_running.load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TEST(LibraryRoutes, AddingFilesAndFolders) {
  LibraryRig rig;
  library::testing::write_bytes(rig.drive / "a.mp3", "a");
  library::testing::write_bytes(rig.drive / "b.flac", "b");
  library::testing::write_bytes(rig.drive / "notes.txt", "c");
  fs::create_directories(rig.drive / "Crate");
  std::string a = (rig.drive / "a.mp3").string();

  // Paths from the page need a grant, which only a drop gives.
  EXPECT_EQ(rig.json("POST", "/__desktop/library/files/add", J{{"paths", {a}}}.dump(), 403),
            error("Only files you choose or drop can be added."));
  EXPECT_EQ(rig.json("POST", "/__desktop/library/folders/add", J{{"path", (rig.drive / "Crate").string()}}.dump(), 403),
            error("Only folders you choose or drop can be added."));
  // The list is there but holds no text. That counts as nothing chosen, not as a request without
  // paths, which would open the dialog.
  EXPECT_EQ(rig.json("POST", "/__desktop/library/files/add", R"({"paths": [5]})"),
            (J{{"cancelled", true}, {"tracks", J::array()}}));
  EXPECT_TRUE(rig.shell.titles.empty()) << "a paths list never opens the dialog";

  // A drop grants exactly its paths; one ungranted path refuses the whole list.
  std::string b = (rig.drive / "b.flac").string();
  std::string notes = (rig.drive / "notes.txt").string();
  std::string crate = (rig.drive / "Crate").string();
  // The flag is true for the folder and false for the files. The text file is granted too, so its
  // being passed over below is due to its kind and not to a missing grant.
  store_dropped_paths(*rig.app.state->dropped_paths, "drop-1", {{a, false}, {notes, false}, {crate, true}});
  // The dropped a.mp3 comes first in the list, yet it is not added either: the grants are checked
  // before anything is stored.
  EXPECT_EQ(rig.json("POST", "/__desktop/library/files/add", J{{"paths", {a, b}}}.dump(), 403),
            error("Only files you choose or drop can be added."));
  EXPECT_EQ(rig.json("GET", "/__desktop/library/status")["tracks"]["total"], 0) << "nothing was added";
  // The 7 is dropped without being counted, and the text file is the one skipped. The grant for
  // a.mp3 outlived the refused request above.
  J dropped = rig.json("POST", "/__desktop/library/files/add", J{{"paths", {a, 7, notes, a}}}.dump());
  EXPECT_EQ(dropped["ok"], true);
  EXPECT_EQ(dropped["skipped"], 1);
  ASSERT_EQ(dropped["tracks"].size(), 2u) << "the same file twice is stored once and listed twice";
  EXPECT_EQ(dropped["tracks"][0]["id"], dropped["tracks"][1]["id"]);
  // Grants are compared as exact text: the same folder with a slash at its end was not granted.
  EXPECT_EQ(rig.json("POST", "/__desktop/library/folders/add", J{{"path", crate + "/"}}.dump(), 403),
            error("Only folders you choose or drop can be added."));
  J dropped_folder = rig.json("POST", "/__desktop/library/folders/add", J{{"path", crate}}.dump());
  EXPECT_EQ(dropped_folder["mode"], "folder");
  // Taken out again so that the picker can add the same folder further down without being told it
  // is already there.
  ASSERT_EQ(rig.json("POST", "/__desktop/library/folders/remove", J{{"id", dropped_folder["folderId"]}}.dump())["ok"],
            true);

  // No paths: the file dialog; what it gives needs no grant.
  EXPECT_EQ(rig.json("POST", "/__desktop/library/files/add", "not json"),
            (J{{"cancelled", true}, {"tracks", J::array()}}));
  // b.flac was never dropped, so its being added shows that the dialog needs no grant. With the
  // text file skipped, it moves up to second place in the tracks.
  rig.shell.files = {rig.drive / "a.mp3", rig.drive / "notes.txt", rig.drive / "b.flac"};
  J added = rig.json("POST", "/__desktop/library/files/add", "{}");
  EXPECT_EQ(added["ok"], true);
  EXPECT_EQ(added["skipped"], 1);
  ASSERT_EQ(added["tracks"].size(), 2u) << added;
  EXPECT_EQ(added["tracks"][1]["fileName"], "b.flac");
  // Two openings, the cancelled one and this one; the requests with paths opened none.
  EXPECT_EQ(rig.shell.titles, (std::vector<std::string>{"Add music files", "Add music files"}));

  // No path for a folder: the Add-music window fails here, so the folder
  // picker stands in.
  EXPECT_EQ(rig.json("POST", "/__desktop/library/folders/add", R"({"path": 5})"), (J{{"cancelled", true}}));
  // The same request was cancelled while this was unset; now the picker has an answer.
  rig.shell.folder = rig.drive / "Crate";
  J folder = rig.json("POST", "/__desktop/library/folders/add", "{}");
  EXPECT_EQ(folder["ok"], true);
  EXPECT_EQ(folder["mode"], "folder");
  EXPECT_EQ(folder["path"], (rig.drive / "Crate").string());
  // Only the new folder waits: the dropped one left the queue when it was removed.
  EXPECT_EQ(folder["status"]["queued"], (J{folder["folderId"]}));
  EXPECT_EQ(folder["status"]["folders"][0]["volumeLabel"], "GIGS");
  EXPECT_EQ(rig.shell.titles.back(), "Choose a music folder");
  // The picker offers the same folder a second time, which is an error with status 400, not a
  // silent success.
  EXPECT_EQ(rig.json("POST", "/__desktop/library/folders/add", "{}", 400),
            error("That folder is already in your library (" + (rig.drive / "Crate").string() + ")."));
}

TEST(LibraryRoutes, TheAddMusicWindowAddsAFolderOrSongs) {
  LibraryRig rig;
  os::WindowOptions main_options;
  main_options.label = "main";
  // The Add-music window is opened with "main" as its owner, so a window of that label has to
  // exist. The other tests build none and end up in the folder picker.
  ASSERT_TRUE(rig.shell.build_window(main_options).ok());
  fs::create_directories(rig.drive / "A");
  os::MusicDialogAnswer folder{os::MusicDialogAnswer::Kind::folder, rig.drive / "A", {}, 0, ""};
  rig.shell.answer_music_dialogs(folder);
  J added = rig.json("POST", "/__desktop/library/folders/add", "{}");
  EXPECT_EQ(added["mode"], "folder");
  EXPECT_EQ(added["path"], (rig.drive / "A").string());
  EXPECT_TRUE(rig.shell.titles.empty()) << "no fallback dialog";

  // An answer left at its defaults stands for a closed window. The folder picker is not tried
  // after it: the route gives cancelled at once.
  rig.shell.answer_music_dialogs({});
  EXPECT_EQ(rig.json("POST", "/__desktop/library/folders/add", "{}"), (J{{"cancelled", true}}));

  library::testing::write_bytes(rig.drive / "a.mp3", "a");
  // The same route can also add single songs; "mode" tells the caller which of the two happened.
  rig.shell.answer_music_dialogs({os::MusicDialogAnswer::Kind::files, {}, {rig.drive / "a.mp3"}, 0, ""});
  added = rig.json("POST", "/__desktop/library/folders/add", "{}");
  EXPECT_EQ(added["mode"], "files");
  EXPECT_EQ(added["tracks"].size(), 1u);

  // The fake shell keeps the options of each request: folder, cancelled and files make three.
  auto asked = rig.shell.music_dialogs();
  ASSERT_EQ(asked.size(), 3u);
  const os::MusicDialogOptions& o = asked[0];
  EXPECT_EQ(o.title, "Add music: open a folder to see its songs, then click Add this folder");
  EXPECT_EQ(std::make_tuple(o.accept_label, o.folder_button, o.remember_place, o.owner_label),
            std::make_tuple("Add selected songs", "Add this folder", true, "main"));
  ASSERT_EQ(o.filters.size(), 2u);
  EXPECT_EQ(o.filters[0].name, "Music files");
  EXPECT_EQ(o.filters[0].extensions, (std::vector<std::string>{"mp3", "wav", "flac", "aif", "aiff", "m4a", "mp4",
                                                                "aac", "ogg", "oga", "opus", "wma"}));
  EXPECT_EQ(o.filters[1].name, "All files");
}

TEST(MediaRoute, AnswersSongsAndWhyNot) {
  LibraryRig rig;
  auto ids = rig.songs({"My Song (Live)_x*-y.mp3", "gone.mp3", "upper.mp3"});
  ASSERT_EQ(ids.size(), 3u);
  // Deleted only after it was added, so the library still lists it and the answer is 410, not the
  // 404 of an unknown song.
  fs::remove(rig.drive / "gone.mp3");
  // Only the stored extension is changed. The type is looked up by case, so "MP3" is served as
  // application/octet-stream below.
  sql(rig.lib(), "UPDATE tracks SET ext = 'MP3' WHERE id = '" + ids[2] + "'");

  // The plain target, the prefix given twice and a query string behind the id all lead to the same
  // song.
  for (const std::string& target : {"/__desktop/media/" + ids[0], "/__desktop/media//__desktop/media/" + ids[0],
                                    "/__desktop/media/" + ids[0] + "?x=1"}) {
    auto song = rig.call("GET", target);
    EXPECT_EQ(song.status, 200) << target;
    EXPECT_EQ(song.bytes(), "bytes of My Song (Live)_x*-y.mp3");
    EXPECT_EQ(*song.headers.first("Content-Type"), "audio/mpeg");
    EXPECT_EQ(*song.headers.first("Cache-Control"), "no-store");
    // The name is form-encoded to fit a header: spaces become plus signs and brackets become %28
    // and %29, while star, hyphen, dot and underscore stay.
    EXPECT_EQ(*song.headers.first("X-Vantz-File-Name"), "My+Song+%28Live%29_x*-y.mp3");
    EXPECT_EQ(*song.headers.first("X-Vantz-Last-Modified"),
              sql_value(rig.lib(), "SELECT mtime_ms FROM tracks WHERE id = '" + ids[0] + "'"));
  }
  EXPECT_EQ(*rig.call("POST", "/__desktop/media/" + ids[2]).headers.first("Content-Type"), "application/octet-stream");
  // The accented letter is two bytes in UTF-8 and so gives two codes. The tilde is encoded as
  // well, though URL encoding commonly leaves it alone.
  EXPECT_EQ(form_urlencode("é ~"), "%C3%A9+%7E");

  // A format the page cannot decode comes as WAV.
  ASSERT_TRUE(library::testing::make_audio(rig.drive / "tone.aiff", "-c:a pcm_s16be", 0.2));
  auto aiff = library::add_files(rig.lib(), {(rig.drive / "tone.aiff").string()});
  ASSERT_TRUE(aiff && aiff->size() == 1);
  auto wav = rig.call("GET", "/__desktop/media/" + aiff->front());
  EXPECT_EQ(wav.status, 200) << wav.body.substr(0, 200);
  EXPECT_EQ(*wav.headers.first("Content-Type"), "audio/wav");
  EXPECT_EQ(wav.body.substr(0, 4), "RIFF");
  // A header of 44 bytes and 8820 samples of two bytes each, 17684 in all. At 44100 samples a
  // second in one channel that is the 0.2 seconds asked for.
  EXPECT_EQ(wav.body.size(), 44u + 8820u * 2);

  EXPECT_EQ(rig.json("GET", "/__desktop/media/", "", 404), error("That song isn't in your library."));
  EXPECT_EQ(rig.json("GET", "/__desktop/media/d_nobody", "", 404), error("That song isn't in your library."));
  EXPECT_EQ(rig.json("GET", "/__desktop/media/" + ids[1], "", 410),
            (J{{"code", "file_missing"}, {"error", "The file has moved or been deleted."}}));

  // The song's file is still on disk, but the library now takes its drive as unplugged and does
  // not serve it.
  sql(rig.lib(), "UPDATE volumes SET mounted = 0");
  EXPECT_EQ(rig.json("GET", "/__desktop/media/" + ids[0], "", 410),
            (J{{"code", "drive_unavailable"}, {"error", "Drive unavailable: plug in GIGS to play this song."}}));
  // Without a label the message speaks of "its drive" instead of leaving a gap.
  sql(rig.lib(), "UPDATE volumes SET label = NULL");
  EXPECT_EQ(rig.json("GET", "/__desktop/media/" + ids[0], "", 410)["error"],
            "Drive unavailable: plug in its drive to play this song.");
  // The drive is still unplugged here. The code goes by the drive, while the text goes by the
  // song's missing status, so the two differ.
  sql(rig.lib(), "UPDATE tracks SET status = 'missing'");
  EXPECT_EQ(rig.json("GET", "/__desktop/media/" + ids[0], "", 410),
            (J{{"code", "drive_unavailable"}, {"error", "The file has moved or been deleted."}}));
}

// A song the scanner found is read only where it found it: replacing it by a
// link, or a folder on its way by a link, leads nowhere else.
TEST(MediaRoute, AScannedSongReplacedByALinkIsNotServed) {
  LibraryRig rig;
  auto ids = rig.songs({"Music/a.mp3", "Music/Sets/b.mp3"});
  ASSERT_EQ(ids.size(), 2u);
  // Makes Music a library folder by hand. LIMIT 1 matters: the query runs over two songs and would
  // otherwise insert the same id twice.
  sql(rig.lib(), "INSERT INTO roots (id, volume_id, rel_path, display_path, added_at) "
                 "SELECT 7, volume_id, 'Music', 'Music', 1 FROM tracks LIMIT 1");
  // From here on both songs belong to a folder, which is what makes the library treat them as
  // found by a scan.
  sql(rig.lib(), "UPDATE tracks SET root_id = 7");
  // Shows that the song is served before it is replaced, so the refusals below come from the
  // links.
  EXPECT_EQ(rig.call("GET", "/__desktop/media/" + ids[0]).bytes(), "bytes of Music/a.mp3");

  const J gone{{"code", "file_missing"}, {"error", "The file has moved or been deleted."}};
  // Outside the drive, but a real file that can be read, so simply following the link would
  // succeed.
  library::testing::write_bytes(rig.dir / "secret", "the machine's own file");
  fs::remove(rig.drive / "Music/a.mp3");
  fs::create_symlink(rig.dir / "secret", rig.drive / "Music/a.mp3");
  EXPECT_EQ(rig.json("GET", "/__desktop/media/" + ids[0], "", 410), gone);

  library::testing::write_bytes(rig.dir / "elsewhere/b.mp3", "a song outside the folder");
  fs::remove_all(rig.drive / "Music/Sets");
  // Here b.mp3 is an ordinary file and only the folder above it is a link. Checking just the last
  // part of the path would let it through.
  fs::create_directory_symlink(rig.dir / "elsewhere", rig.drive / "Music/Sets");
  EXPECT_EQ(rig.json("GET", "/__desktop/media/" + ids[1], "", 410), gone);
}

// The rig with a folder ("Set") of real song files that the scan worker
// scans: the first scan adds the folder, later ones are its Rescan.
struct FolderRig : LibraryRig {
  // The songs' relative paths start with this folder's name, as in "Set/a.mp3".
  fs::path music = drive / "Set";
  // Stays 0 until the folder is added; scan() tells the first scan from a rescan by it.
  int64_t folder = 0;

  FolderRig() {
    ::setenv(os::kBackgroundPriorityVariable, "normal", 1);
    fs::create_directories(music);
    // Undoes what the base constructor did, so that the worker can start.
    if (app.state) lib().scan_running.store(false);
  }
  // Runs before the base destructor, which lowers the flag without looking, and before the library
  // goes, so the worker is not left using either.
  ~FolderRig() { wait_for_scan(); }

  // Depends on the flag being up already when the add or rescan call returns; otherwise it would
  // end at once. After 120 seconds it gives up without a word, and the check for "done" in scan()
  // reports the failure.
  void wait_for_scan() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (app.state && lib().scan_running.load() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The status's "scan" object once the scan has ended.
  J scan() {
    if (!folder) {
      auto id = library::add_library_folder(app.state->library, music.string());
      EXPECT_TRUE(id) << id.error_text();
      // A failed add leaves 0, so a further scan() would try to add the folder again.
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
    // Kept in a variable because the loop walks a part of it, and a temporary would be gone before
    // the first row is read.
    const J page = json("GET", "/__desktop/library/search?limit=400");
    // Songs whose paths look the same would overwrite each other here, so a test with such names
    // has to read the search itself.
    for (const J& row : page["rows"]) out[row["relPath"].get<std::string>()] = row;
    return out;
  }
  // The bytes the media route serves for a song.
  std::string media(const std::string& id) {
    auto a = call("GET", "/__desktop/media/" + id);
    EXPECT_EQ(a.status, 200) << id << " " << a.body.substr(0, 200);
    return a.bytes();
  }
};

// Picks out the five counts and leaves the scan's other fields, such as errors, to the tests that
// need them.
J counts(const J& scan) {
  return {{"added", scan["added"]}, {"updated", scan["updated"]}, {"unchanged", scan["unchanged"]},
          {"moved", scan["moved"]}, {"missing", scan["missing"]}};
}
J counts(int added, int updated, int unchanged, int moved, int missing) {
  return {{"added", added}, {"updated", updated}, {"unchanged", unchanged}, {"moved", moved}, {"missing", missing}};
}

// Constant 128 kbit/s, which is 16000 bytes per second of sound.
const char* const kMp3 = "-c:a libmp3lame -b:a 128k";

// A song moved into a sub-folder keeps its id and analysis; a different file
// put where it was afterwards is a new song, whether a rescan finds it or the
// DJ adds it by hand, and the moved song stays listed as it was.
TEST(LibraryScanRoutes, ANewFileAtAMovedSongsOldPathIsANewSong) {
  for (bool by_hand : {false, true}) {
    SCOPED_TRACE(by_hand ? "added by hand" : "found by a rescan");
    // A fresh rig for each way, since the steps change both the disk and the library.
    FolderRig rig;
    ASSERT_TRUE(rig.app.state);
    ASSERT_TRUE(make_audio(rig.music / "a.mp3", kMp3, 2.0));
    EXPECT_EQ(counts(rig.scan()), counts(1, 0, 0, 0, 0));
    const std::string moved = rig.rows().at("Set/a.mp3")["id"];
    // Values that no scan here would produce; they mark the old row, so it shows which song kept
    // it.
    sql(rig.lib(), "UPDATE tracks SET bpm = 124, analysis_version = 'v3' WHERE id = '" + moved + "'");

    fs::create_directories(rig.music / "sub");
    fs::rename(rig.music / "a.mp3", rig.music / "sub" / "a.mp3");
    // One song moved, rather than one missing and one added.
    EXPECT_EQ(counts(rig.scan()), counts(0, 0, 0, 1, 0));
    ASSERT_EQ(rig.rows().at("Set/sub/a.mp3")["id"], moved);

    // Three seconds instead of two, so the new file differs from the moved one in length and
    // bytes.
    ASSERT_TRUE(make_audio(rig.music / "a.mp3", kMp3, 3.0));
    if (by_hand) {
      auto ids = library::add_files(rig.lib(), {(rig.music / "a.mp3").string()});
      ASSERT_TRUE(ids && ids->size() == 1) << ids.error_text();
      EXPECT_NE(ids->front(), moved);
    } else {
      // The new file is added and the moved one is unchanged at its new place.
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
TEST(LibraryScanRoutes, NamesThatAreNotUtf8StayApartAndOpen) {
  FolderRig rig;
  ASSERT_TRUE(rig.app.state);
  const std::string grave = "caf\xe8.mp3", acute = "caf\xe9.mp3";
  // The two files differ in length and therefore in bytes; the map of served bytes below relies on
  // that.
  ASSERT_TRUE(make_audio(rig.music / grave, kMp3, 2.0));
  ASSERT_TRUE(make_audio(rig.music / "old" / acute, kMp3, 3.0));
  // Moved next to the other before the first scan, so the scan meets both names in one folder.
  fs::rename(rig.music / "old" / acute, rig.music / acute);
  EXPECT_EQ(counts(rig.scan()), counts(2, 0, 0, 0, 0));

  // Read straight from the search, since rows() goes by the shown path and would fold these two
  // into one.
  J rows = rig.json("GET", "/__desktop/library/search?limit=400")["rows"];
  ASSERT_EQ(rows.size(), 2u) << rows;
  EXPECT_NE(rows[0]["id"], rows[1]["id"]);
  // From the bytes served to the song's id. If both songs opened the same file, only one entry
  // would be left.
  std::map<std::string, std::string> served;
  for (const J& row : rows) {
    // EF BF BD is the UTF-8 form of the replacement character, standing here for the one byte that
    // could not be read.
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
  // The path goes in with its raw byte and must find the song that served this very file, not its
  // neighbour.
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
TEST(LibraryScanRoutes, BrokenFilesAreSaidAsBrokenAndAVariableRateSongHasItsLength) {
  FolderRig rig;
  ASSERT_TRUE(rig.app.state);
  // Made outside the scanned folder, so only the cut copy is counted.
  ASSERT_TRUE(make_audio(rig.dir / "whole.mp3", kMp3, 10.0));
  // At 16000 bytes a second, 30000 bytes hold a little under two seconds, hence the "0:01 of its
  // 0:10" below.
  library::testing::write_bytes(rig.music / "cut.mp3", read_bytes(rig.dir / "whole.mp3").substr(0, 30000));
  library::testing::write_bytes(rig.music / "notes.mp3", "Set list for Friday\n");
  // Five minutes: loud noise, then a quiet tone, so its first frames are its largest.
  const std::string vbr = (rig.music / "vbr.mp3").string();
  // Needs ffmpeg on the path. "-q:a 2" asks for a variable rate and "-write_xing 0" leaves out the
  // header that would name the length. 20 seconds of noise and 280 of tone make 300; a length
  // worked out from the rate of the large first frames alone would come out much too short.
  ASSERT_EQ(std::system(("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
                         "'anoisesrc=d=20:c=pink:a=0.3:r=44100' -f lavfi -i "
                         "'sine=frequency=440:sample_rate=44100:duration=280' -filter_complex "
                         "'[0][1]concat=n=2:v=0:a=1' -c:a libmp3lame -q:a 2 -write_xing 0 '" + vbr + "'").c_str()),
            0);

  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass ? "rescan" : "first scan");
    J scan = rig.scan();
    // Broken files take part in these counts like others: three added, then three unchanged, with
    // two of the three also counted as errors.
    EXPECT_EQ(counts(scan), pass ? counts(0, 0, 3, 0, 0) : counts(3, 0, 0, 0, 0));
    EXPECT_EQ(scan["errors"], 2);
    std::map<std::string, std::string> samples;
    // Samples name the full path on disk, not the relative path that the song rows show.
    for (const J& e : scan["errorSamples"]) samples[e["path"].get<std::string>()] = e["error"];
    ASSERT_EQ(samples.size(), 2u) << scan;
    EXPECT_TRUE(samples[(rig.music / "cut.mp3").string()].starts_with("cut short: it holds 0:01 of its 0:10"))
        << scan;
    // Only some reason is asked for; its wording is left open.
    EXPECT_FALSE(samples[(rig.music / "notes.mp3").string()].empty()) << scan;
    // The count is also kept with the folder, and a rescan that finds the files unchanged does not
    // reset it to 0.
    EXPECT_EQ(rig.json("GET", "/__desktop/library/status")["folders"][0]["lastScanErrors"], 2);

    auto rows = rig.rows();
    for (const char* broken : {"Set/cut.mp3", "Set/notes.mp3"}) {
      // Unreadable files stay in the list, marked, rather than being left out.
      EXPECT_EQ(rows[broken]["status"], "unreadable") << broken;
      EXPECT_EQ(rows[broken]["playable"], false) << broken;
    }
    EXPECT_EQ(rows["Set/vbr.mp3"]["status"], "ok");
    EXPECT_EQ(rows["Set/vbr.mp3"]["playable"], true);
    // Within one second of the 300000 ms that 20 and 280 seconds add up to.
    EXPECT_NEAR(rows["Set/vbr.mp3"]["durationMs"].get<double>(), 300000, 1000) << rows["Set/vbr.mp3"];
  }
}

}  // namespace
}  // namespace vt::app
