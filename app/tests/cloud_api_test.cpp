// The "/__desktop/cloud" routes over the import, keep-offline and removal,
// and one song end to end through the web service's stand-in.
#include <gtest/gtest.h>

#include <fstream>

#include "app/cloud/cloud_import.h"
#include "app/desktop/links.h"
#include "app/protocol/cloud_api.h"
#include "cloud_rig.h"
#include "tools/vt-webservice/web_service.h"
#include "vt-library/cloud_tracks.h"
#include "vt-library/tests/fixtures.h"
#include "vt-library/track.h"

namespace vt::app {
namespace {

namespace fs = std::filesystem;
using J = nlohmann::json;
using test::CloudRig;

// The inner braces form a key and value pair, so nlohmann builds an object here and not an array.
J error(const std::string& text) { return J{{"error", text}}; }

// Reads the first column of the first row. A missing row, a NULL and a failed step all give
// nullopt, so a check against nullopt can't tell them apart; a statement that doesn't prepare also
// fails the test. The library connection is held until the return, so callers close their own lock
// scope first.
std::optional<std::string> text_column(CloudRig& rig, const std::string& sql) {
  auto conn = rig.lib().lock();
  auto st = conn->prepare(sql);
  EXPECT_TRUE(st) << sql;
  if (!st) return std::nullopt;
  auto row = st->step();
  if (!row || !*row || st->is_null(0)) return std::nullopt;
  return st->text(0);
}

// The result is in milliseconds but counts whole seconds: 00:00:01.750 gives 1000. The offset is
// taken off to reach UTC, so midnight at -00:30 is 30 minutes after the epoch, and times before
// 1970 are negative. Text that doesn't read as a date with a time gives 0, the same value as the
// epoch itself.
TEST(CloudModifiedMs, DatesTimesAndZones) {
  struct {
    const char* text;
    int64_t ms;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01T02:00:00+02:00", 0},
      {"1970-01-01T00:00:01.750Z", 1000},
      {"1970-01-01T00:00:00-00:30", 30 * 60000},
      {"2024-02-29T12:34:56Z", 1709210096000},
      {"1969-12-31T23:59:59Z", -1000},
      {"2024-02-29T12:34:56+0x:00", 1709210096000},  // a zone that doesn't read is ignored
      {"2024-02-29", 0},
      {"2024/02/29T12:34:56Z", 0},
      {"2024-02-29T12:3a:56Z", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(cloud_modified_ms(c.text), c.ms) << c.text;
  // 10:00 at +01:00 is 09:00 UTC, an hour before the other time.
  EXPECT_LT(cloud_modified_ms("2024-01-01T10:00:00+01:00"), cloud_modified_ms("2024-01-01T10:00:00Z"));
}

TEST(CloudImport, NamesIdsAndWhatASecondImportKeeps) {
  CloudRig rig;
  // The expected name is a literal, so a change to how names are derived shows up here; the
  // library rows of earlier imports point at copies under the old names.
  EXPECT_EQ(cloud_cache_name("dropbox", "abc", "mp3"), "15c6779ab5be51975ac9.mp3");
  std::vector<CloudEntry> entries;
  // Two of these are taken. The extension is what follows the last dot, in lower case, so
  // "a.b.flac" has the title "a.b". The others are left out without failing the batch: an
  // extension that isn't audio, nothing before the dot, no dot, and nothing after it. The entry
  // added below is dropped for its empty id.
  for (const char* name : {"Song.MP3", "a.b.flac", "notes.txt", ".mp3", "README", "end."})
    entries.push_back({std::string("id-") + name, name, 123, "1970-01-01T00:00:01Z", std::nullopt, "Music / Sets"});
  entries.push_back({"", "empty id.mp3", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  auto ids = import_cloud_entries("dropbox", entries, rig.cache(), rig.lib());
  ASSERT_TRUE(ids) << ids.error_text();
  ASSERT_EQ(ids->size(), 2u);
  // The track id follows from the volume key and the drive's file id alone, which is why a later
  // import of the same file finds the same row.
  EXPECT_EQ((*ids)[0], library::track_id_for_exact("cloud:dropbox", "id-Song.MP3"));
  auto tracks = library::tracks_by_ids(rig.lib(), *ids);
  ASSERT_TRUE(tracks && tracks->size() == 2);
  EXPECT_EQ((*tracks)[0].title, "Song");
  EXPECT_EQ((*tracks)[0].ext, "mp3");
  EXPECT_EQ((*tracks)[0].mtime_ms, 1000);
  EXPECT_EQ((*tracks)[0].file_size, 123);
  EXPECT_EQ((*tracks)[1].title, "a.b");
  EXPECT_EQ((*tracks)[1].ext, "flac");
  ASSERT_TRUE((*tracks)[0].cloud);
  EXPECT_EQ((*tracks)[0].cloud->label, "Dropbox");
  // The row already names the path its copy will have, though nothing has been fetched yet.
  EXPECT_FALSE((*tracks)[0].cloud->local);
  EXPECT_EQ(rig.row((*ids)[0]).path,
            rig.cache() / "dropbox" / (cloud_cache_name("dropbox", "id-Song.MP3", "mp3")));
  EXPECT_EQ(text_column(rig, "SELECT label FROM volumes WHERE volume_key = 'cloud:dropbox'"), "Dropbox");
  EXPECT_EQ(text_column(rig, "SELECT kind FROM volumes WHERE volume_key = 'cloud:dropbox'"), "cloud");

  // Again, with no folder and no resource key, after the copy's tags gave the
  // song a title: the rows of the first import stay, the new name and size
  // come in, the title from the tags stays.
  {
    auto conn = rig.lib().lock();
    // Stands in for what happens between two imports. The second statement has no WHERE and marks
    // both songs as kept offline.
    ASSERT_TRUE(conn->exec("UPDATE tracks SET title = 'From Tags', duration_ms = 1000 WHERE file_name = 'Song.MP3';"
                           "UPDATE cloud_tracks SET resource_key = 'rk', offline = 1"));
  }
  // The fields left out here are not treated alike: the missing folder keeps the stored one, the
  // missing resource key clears it, and the missing date sets the time to 0. The offline mark
  // isn't part of an entry and survives.
  auto again = import_cloud_entries(
      "dropbox", {{"id-Song.MP3", "Renamed.mp3", 456, std::nullopt, std::nullopt, std::nullopt}}, rig.cache(),
      rig.lib());
  ASSERT_TRUE(again && again->size() == 1);
  EXPECT_EQ(again->front(), (*ids)[0]);
  auto t = library::track_by_id(rig.lib(), (*ids)[0]);
  ASSERT_TRUE(t && *t);
  EXPECT_EQ((**t).title, "From Tags");
  EXPECT_EQ((**t).file_name, "Renamed.mp3");
  EXPECT_EQ((**t).file_size, 456);
  EXPECT_EQ((**t).mtime_ms, 0);
  EXPECT_TRUE((**t).cloud->offline);
  const std::string where = " FROM cloud_tracks WHERE track_id = '" + (*ids)[0] + "'";
  EXPECT_EQ(text_column(rig, "SELECT file_id" + where), "id-Song.MP3");
  EXPECT_EQ(text_column(rig, "SELECT folder" + where), "Music / Sets");
  EXPECT_EQ(text_column(rig, "SELECT resource_key" + where), std::nullopt);

  // The same file twice in one batch is written twice; no entries still
  // refresh the volume; an unknown drive writes nothing.
  CloudEntry twice{"x", "x.mp3", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  auto both = import_cloud_entries("google", {twice, twice}, rig.cache(), rig.lib());
  ASSERT_TRUE(both);
  // The answer has one id for each accepted entry, repeats included, so its size is not a count of
  // distinct songs.
  EXPECT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[0], (*both)[1]);
  // An empty batch is still useful: it writes the volume row.
  ASSERT_TRUE(import_cloud_entries("microsoft", {}, rig.cache(), rig.lib()));
  EXPECT_EQ(text_column(rig, "SELECT label FROM volumes WHERE volume_key = 'cloud:microsoft'"), "OneDrive");
  // Drive names are matched with their letter case, so "Google" is unknown although "google" works
  // above.
  auto unknown = import_cloud_entries("Google", {twice}, rig.cache(), rig.lib());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error_text(), "Not a cloud drive the app knows.");
}

// A drive's file ids are case-sensitive: two files whose ids differ only in
// letter case are two songs, each playing its own copy.
TEST(CloudImport, FileIdsThatDifferInLetterCaseAreTwoSongs) {
  CloudRig rig;
  auto added = rig.call("POST", "/__desktop/cloud/add",
                        R"({"provider":"google","entries":[{"id":"1AbC","name":"First.mp3"},)"
                        R"({"id":"1abc","name":"Second.mp3"}]})");
  ASSERT_EQ(added.status, 200) << added.body;
  J ids = J::parse(added.body)["ids"];
  ASSERT_EQ(ids.size(), 2u) << ids;
  // Stops here if the ids are equal, since the loops below would then write and compare a single
  // copy twice.
  ASSERT_NE(ids[0], ids[1]);
  for (int i = 0; i < 2; ++i) {
    const std::string id = ids[i];
    EXPECT_EQ(text_column(rig, "SELECT file_id FROM cloud_tracks WHERE track_id = '" + id + "'"), i ? "1abc" : "1AbC");
    auto t = library::track_by_id(rig.lib(), id);
    ASSERT_TRUE(t && *t);
    EXPECT_EQ((**t).file_name, i ? "Second.mp3" : "First.mp3");
    // Each song's copy, as a fetch leaves it.
    const fs::path copy = rig.row(id).path;
    // The copies last 1 s and 2 s, so their bytes differ and serving the wrong one is noticed
    // below.
    ASSERT_TRUE(library::testing::make_audio(copy, "-c:a libmp3lame -b:a 128k", 1.0 + i));
    // Marks the copy as present with its real size, so the media route can play it from disk
    // without asking the drive.
    ASSERT_TRUE(library::record_cloud_fetch(rig.lib(), id, fs::file_size(copy)));
  }
  for (int i = 0; i < 2; ++i) {
    auto played = rig.call("GET", "/__desktop/media/" + ids[i].get<std::string>());
    ASSERT_EQ(played.status, 200) << played.body.substr(0, 300);
    EXPECT_EQ(played.bytes(), library::testing::read_bytes(rig.row(ids[i]).path)) << "song " << i;
  }
  // Importing either again finds its own song.
  auto again = import_cloud_entries("google", {{"1abc", "Second.mp3", std::nullopt, std::nullopt, std::nullopt,
                                                std::nullopt}},
                                    rig.cache(), rig.lib());
  ASSERT_TRUE(again) << again.error_text();
  // The lookup must give the second song, whose id was imported last, and not the one spelled
  // "1AbC".
  EXPECT_EQ(*again, std::vector<std::string>{ids[1]});
}

TEST(CloudImport, AFailingRowRollsTheWholeBatchBack) {
  CloudRig rig;
  // A local song already holds the relative path the second entry's copy
  // would take on the same volume.
  auto first = import_cloud_entries("dropbox", {}, rig.cache(), rig.lib());
  // The empty import creates the volume row that the INSERT below selects from; without that row
  // it would insert nothing and the clash would never happen.
  ASSERT_TRUE(first);
  {
    auto conn = rig.lib().lock();
    ASSERT_TRUE(conn->exec(
        "INSERT INTO tracks (id, volume_id, rel_path, file_name, ext, file_size, mtime_ms, date_added, last_scanned) "
        "SELECT 'squatter', id, '" + cloud_cache_name("dropbox", "b", "mp3") +
        "', 'b.mp3', 'mp3', 0, 0, 0, 0 FROM volumes WHERE volume_key = 'cloud:dropbox'"));
  }
  // The order matters. "a" has no conflict and is written first, then "b" meets the taken path, so
  // an import without a surrounding transaction would leave "a" behind.
  std::vector<CloudEntry> entries = {{"a", "a.mp3", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
                                     {"b", "b.mp3", std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
  auto ids = import_cloud_entries("dropbox", entries, rig.cache(), rig.lib());
  ASSERT_FALSE(ids);
  EXPECT_TRUE(ids.error_text().starts_with("library database: ")) << ids.error_text();
  // No row at all is left, not even that of the entry that went in without trouble.
  EXPECT_EQ(text_column(rig, "SELECT track_id FROM cloud_tracks"), std::nullopt);
}

TEST(CloudRoutes, AnswersOfEachRoute) {
  VT_REQUIRE_LOCAL_ORIGIN();
  CloudRig rig;
  EXPECT_EQ(rig.json("GET", "/__desktop/cloud/known"), J::parse(R"({"files":{},"provider":""})"));
  // A known path with the wrong method gets the same 404 as an unknown path, and paths are matched
  // with their letter case.
  for (auto [method, path] : {std::pair{"POST", "/known"}, {"GET", "/add"}, {"GET", "/Known"}, {"PUT", ""}})
    EXPECT_EQ(rig.json(method, std::string("/__desktop/cloud") + path, "", 404), error("unknown cloud endpoint"));
  // A body that isn't JSON is handled like one without a usable drive name, so the three share one
  // message.
  for (const char* body : {R"({"provider":"Google"})", R"({"provider":7})", "not json"}) {
    EXPECT_EQ(rig.json("POST", "/__desktop/cloud/add", body, 400), error("Not a cloud drive the app knows."));
    EXPECT_EQ(rig.json("POST", "/__desktop/cloud/connect", body, 400), error("Not a cloud drive the app knows."));
  }

  // Missing entries count as an empty list. "kept" is null because keeping offline wasn't asked
  // for.
  EXPECT_EQ(rig.json("POST", "/__desktop/cloud/add", R"({"provider":"google"})"),
            J::parse(R"({"ok":true,"ids":[],"tracks":[],"kept":null})"));
  // One malformed entry voids the whole list, including the good "a" before it: a size that isn't
  // a whole number, a missing name, an entry that is a number, or an object where the list should
  // be.
  for (const char* entries : {R"([{"id":"a","name":"a.mp3"},{"id":"b","name":"b.mp3","size":1.5}])",
                              R"([{"id":"a","name":"a.mp3"},{"id":"b"}])", R"([{"id":"a","name":"a.mp3"},3])",
                              R"({"id":"a","name":"a.mp3"})"}) {
    auto a = rig.json("POST", "/__desktop/cloud/add", std::string(R"({"provider":"google","entries":)") + entries + "}");
    EXPECT_EQ(a["ids"], J::array()) << entries;
  }

  // An entry may be an object or an array in the fixed order id, name, size, modified, resource
  // key, folder. Null means absent and unknown keys are ignored. Well-formed entries with an
  // unsuitable name are just left out, unlike the malformed ones above. "offline" has to be the
  // boolean true, so "yes" doesn't count and "kept" stays null.
  const std::string body = R"({"provider":"dropbox","entries":[{"id":"s1","name":"Song.MP3","size":null,"modified":null,)"
                           R"("resourceKey":null,"folder":"Sets","extra":1},["s2","a.b.flac",5,null,null,null],)"
                           R"({"id":"n","name":"notes.txt"},{"id":"m","name":".mp3"}],"offline":"yes"})";
  auto added = rig.json("POST", "/__desktop/cloud/add", body);
  ASSERT_EQ(added["ids"].size(), 2u);
  EXPECT_EQ(added["tracks"][0]["title"], "Song");
  EXPECT_EQ(added["tracks"][1]["title"], "a.b");
  EXPECT_EQ(added["tracks"][0]["cloud"]["provider"], "dropbox");
  EXPECT_TRUE(added["kept"].is_null());
  const std::string s1 = added["ids"][0], s2 = added["ids"][1];

  auto known = rig.json("GET", "/__desktop/cloud/known?provider=dropbox");
  // The files are keyed by the drive's own id, and the "id" inside is the library's track id.
  EXPECT_EQ(known, J({{"provider", "dropbox"},
                      {"files", {{"s1", {{"id", s1}, {"local", false}, {"offline", false}}},
                                 {"s2", {{"id", s2}, {"local", false}, {"offline", false}}}}}}));

  // Keep offline while offline: queued, and the fetch waits for the return online.
  rig.state().net.set_online(false, "test");
  // "on" turns keeping off only as the boolean false; the text "false" leaves it on. The number
  // and the unknown id are passed over, so one of three ids is changed.
  EXPECT_EQ(rig.json("POST", "/__desktop/cloud/keep", R"({"ids":[")" + s1 + R"(",7,"d_not_there"],"on":"false"})"),
            J::parse(R"({"ok":true,"changed":1,"queued":1,"removed":0})"));
  EXPECT_EQ(rig.json("POST", "/__desktop/cloud/keep", "not json"),
            J::parse(R"({"ok":true,"changed":0,"queued":0,"removed":0})"));
  // Adding with "offline" true does the work of the keep route in the same request and puts that
  // route's answer under "kept".
  EXPECT_EQ(rig.json("POST", "/__desktop/cloud/add",
                     R"({"provider":"dropbox","entries":[{"id":"s3","name":"t.mp3"}],"offline":true})")["kept"],
            J::parse(R"({"ok":true,"changed":1,"queued":1,"removed":0})"));

  // Off for a song on a deck keeps its copy; off for another deletes it.
  ASSERT_TRUE(rig.idle());
  // Writes both copies by hand, after the background work has come to rest so that it can't
  // interfere. The recorded size of 4 is the length of "copy".
  for (const auto& id : {s1, s2}) {
    fs::create_directories(rig.row(id).path.parent_path());
    std::ofstream(rig.row(id).path, std::ios::binary) << "copy";
    ASSERT_TRUE(library::record_cloud_fetch(rig.lib(), id, 4));
  }
  // Puts s1 on a deck. The audio state is locked for this one statement and is free again when the
  // route looks at the decks.
  rig.state().audio.lock()->deck_slots[2] = audio::DeckSlot{s1, 1, nullptr, std::nullopt};
  EXPECT_EQ(rig.json("POST", "/__desktop/cloud/keep", R"({"ids":[")" + s1 + R"("],"on":false})"),
            J::parse(R"({"ok":true,"changed":1,"queued":0,"removed":0})"));
  EXPECT_TRUE(fs::exists(rig.row(s1).path));
  // The song loses its offline mark but keeps both the file and its record of a local copy, so the
  // deck can go on reading.
  EXPECT_TRUE(rig.row(s1).local_bytes);
  EXPECT_FALSE(rig.row(s1).offline);
  EXPECT_EQ(rig.json("POST", "/__desktop/cloud/keep", R"({"ids":[")" + s2 + R"("],"on":false})"),
            J::parse(R"({"ok":true,"changed":1,"queued":0,"removed":1})"));
  EXPECT_FALSE(fs::exists(rig.row(s2).path));
  EXPECT_FALSE(rig.row(s2).local_bytes);

  // Remove: the song on the deck keeps its file, both lose their rows.
  ASSERT_TRUE(rig.idle());
  // Taken once the background work is done, so that the difference checked below comes from the
  // two remove calls.
  const uint64_t rev = rig.lib().rev();
  EXPECT_EQ(rig.json("POST", "/__desktop/cloud/remove", R"({"ids":[")" + s1 + R"(",")" + s2 + R"(",1]})"),
            J::parse(R"({"ok":true,"removed":2})"));
  EXPECT_EQ(rig.json("POST", "/__desktop/cloud/remove", "{}"), J::parse(R"({"ok":true,"removed":0})"));
  EXPECT_EQ(rig.lib().rev(), rev + 2);
  // What is left is s3, added above with the offline mark.
  EXPECT_EQ(rig.json("GET", "/__desktop/cloud/known?provider=dropbox")["files"].size(), 1u);
  // The rows are gone, so the path is rebuilt from the drive, file id and extension instead of
  // being read from the library.
  EXPECT_TRUE(fs::exists(rig.cache() / "dropbox" / cloud_cache_name("dropbox", "s1", "mp3")));
}

TEST(CloudRoutes, KeepAndRemoveLeaveLocalSongsAlone) {
  CloudRig rig;
  const fs::path song = rig.dir / "local.mp3";
  std::ofstream(song) << "local";
  {
    auto conn = rig.lib().lock();
    // A song on an ordinary volume, with a tracks row but no cloud_tracks row.
    ASSERT_TRUE(conn->exec(
        "INSERT INTO volumes (id, volume_key, kind, last_mount, mounted) VALUES (9, 'serial:9', 'fixed', '" +
        rig.dir.path().string() + "', 1);"
        "INSERT INTO tracks (id, volume_id, rel_path, file_name, ext, file_size, mtime_ms, date_added, last_scanned) "
        "VALUES ('local', 9, 'local.mp3', 'local.mp3', 'mp3', 5, 0, 0, 0)"));
  }
  EXPECT_EQ(rig.json("POST", "/__desktop/cloud/keep", R"({"ids":["local"],"on":false})"),
            J::parse(R"({"ok":true,"changed":0,"queued":0,"removed":0})"));
  // The id exists in the library, yet it is not counted and both its row and its file stay. A list
  // that mixes cloud and local songs therefore can't delete a user's own file.
  EXPECT_EQ(rig.json("POST", "/__desktop/cloud/remove", R"({"ids":["local"]})"), J::parse(R"({"ok":true,"removed":0})"));
  EXPECT_TRUE(fs::exists(song));
  EXPECT_TRUE(library::track_by_id(rig.lib(), "local").value());
}

TEST(CloudRoutes, IdsFromTheBody) {
  J many = J::array();
  // Odd positions hold texts and even ones numbers. The limit of 5000 applies to the elements
  // before the numbers are dropped, which leaves "1" to "4999", 2500 texts; filtering first would
  // have let later ones in.
  for (int i = 0; i < 6000; ++i) many.push_back(i % 2 ? J(std::to_string(i)) : J(i));
  auto ids = ids_from_body(J{{"ids", many}});
  ASSERT_EQ(ids.size(), 2500u);  // the texts among the first 5000
  EXPECT_EQ(ids.front(), "1");
  EXPECT_EQ(ids.back(), "4999");
  EXPECT_TRUE(ids_from_body(J{{"ids", "a"}}).empty());
  EXPECT_TRUE(ids_from_body(J::array({"a"})).empty());
  // Repeats are kept, so code that uses the list has to cope with the same id twice.
  EXPECT_EQ(ids_from_body(J{{"ids", {"a", "a"}}}), (std::vector<std::string>{"a", "a"}));
}

TEST(CloudRoutes, ConnectOpensTheDrivesPageInTheBrowser) {
  CloudRig rig;
  std::vector<std::string> opened;
  bool works = true;
  // The opener is global and captures locals by reference, so it has to be reset before they go
  // out of scope. It records the address before it reports failure, which is why both attempts
  // appear in the list below.
  set_link_opener([&](const std::string& url) -> Status {
    opened.push_back(url);
    return works ? Status{} : Status(Error{"no browser"});
  });
  EXPECT_EQ(rig.json("POST", "/__desktop/cloud/connect", R"({"provider":"dropbox"})"), J::parse(R"({"ok":true})"));
  works = false;
  // The answer carries a fixed sentence; the opener's own error text, "no browser", isn't passed
  // on.
  EXPECT_EQ(rig.json("POST", "/__desktop/cloud/connect", R"({"provider":"google"})", 500),
            error("The browser couldn't be opened."));
  set_link_opener({});
  EXPECT_EQ(opened, (std::vector<std::string>{rig.service.origin() + "/api/cloud/dropbox/connect",
                                              rig.service.origin() + "/api/cloud/google/connect"}));
}

TEST(CloudEndToEnd, ASongFromTheStandInPlaysThroughTheMediaRoute) {
  VT_REQUIRE_LOCAL_ORIGIN();
  webservice::WebService service({});
  ASSERT_TRUE(service.start());
  CloudRig rig;
  // The origin is set before signing in, so the session and the later fetch both go to the same
  // service.
  rig.state().web->origin = service.origin();
  test::sign_in_through_browser(*rig.state().web);
  auto added = rig.json("POST", "/__desktop/cloud/add",
                        R"({"provider":"dropbox","entries":[{"id":"tone-440","name":"Tone 440.wav"}]})");
  ASSERT_EQ(added["ids"].size(), 1u);
  const std::string id = added["ids"][0];

  // No copy exists yet, so this one request has to fetch the file through the service and then
  // serve it.
  auto played = rig.call("GET", "/__desktop/media/" + id);
  ASSERT_EQ(played.status, 200) << played.body.substr(0, 300);
  EXPECT_EQ(*played.headers.first("Content-Type"), "audio/wav");
  std::ifstream fixture(webservice::default_fixtures() / "cloud" / "dropbox" / "tone-440", std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration.
  std::string expected((std::istreambuf_iterator<char>(fixture)), std::istreambuf_iterator<char>());
  EXPECT_EQ(played.bytes(), expected);

  auto status = rig.json("GET", "/__desktop/cloud");
  // The song wasn't kept offline, so its bytes count for the session as well as in the fetched
  // total.
  EXPECT_EQ(status["session"], J({{"bytes", expected.size()}, {"songs", 1}}));
  EXPECT_EQ(status["fetched"], J({{"bytes", expected.size()}, {"songs", 1}}));
  auto track = library::track_by_id(rig.lib(), id);
  ASSERT_TRUE(track && *track);
  // The import had no duration to give, so a value here shows that the fetched copy was read and
  // its row updated.
  EXPECT_TRUE((**track).duration_ms.has_value());  // read from the copy
}

}  // namespace
}  // namespace vt::app
