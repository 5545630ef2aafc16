/*
 * The tests build the app's state from a temporary data folder and compare what it holds in memory
 * with the files on disk. AppState::create returns a result that owns the state: it loads
 * settings, falls back to defaults for files it cannot accept, and opens the library database,
 * whose failure ends start-up. Saved settings go to memory and file together, and a second create
 * on the same folder shows that they last. One test stands apart and checks which addresses the
 * HTTPS client may call.
 */
#include <gtest/gtest.h>

#include <regex>

#include "app/state.h"
#include "os/process.h"
#include "test_folder.h"

using vt::test::TestFolder;
namespace fs = std::filesystem;

TEST(AppState, EmptyDataFolderGetsDefaultsAndItsFiles) {
  TestFolder dir;
  auto r = vt::app::AppState::create(dir.path());
  ASSERT_TRUE(r.ok()) << r.error_text();
  // The first star reaches the owning pointer inside the result and the second the state itself,
  // so s is valid only while r holds it.
  auto& s = **r;
  EXPECT_EQ(s.data_dir, dir.path());
  EXPECT_EQ(s.prefs.prefs.get(), (vt::app::Prefs{true, true}));
  EXPECT_EQ(s.updater.prefs.get(), (vt::app::UpdatePrefs{"stable", true}));
  EXPECT_EQ(s.updater.status.get().state, "idle");
  EXPECT_FALSE(s.session.previous.has_value());
  EXPECT_TRUE(s.net.online());
  EXPECT_GT(s.net.since(), 0);
  EXPECT_FALSE(s.account.tokens.access_token.has_value());
  EXPECT_FALSE(s.account.sign_in.active);
  EXPECT_EQ(s.library->rev(), 1u);
  EXPECT_EQ(s.library->db_path(), dir / "library" / "library.db");
  EXPECT_EQ(s.audio.settings_path, dir / "audio.json");
  EXPECT_EQ(s.playback.get().decks_playing, 0u);

  EXPECT_TRUE(fs::is_directory(dir / "library" / "waveforms"));
  EXPECT_TRUE(fs::is_directory(dir / "cache" / "api"));
  EXPECT_TRUE(fs::is_regular_file(dir / "library" / "library.db"));
  EXPECT_EQ(s.account.api_cache_dir, dir / "cache" / "api");

  // A new device id has the lower-case UUID form, and the file check below shows that the same id
  // was saved at once.
  EXPECT_TRUE(std::regex_match(s.account.device_id,
                               std::regex("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")));
  EXPECT_EQ(dir.read("device.json"), "{\"deviceId\":\"" + s.account.device_id + "\"}");
  // regex_match has to cover the whole file, so an added or reordered field fails here. The start
  // time may not begin with 0, which rules out a missing clock value.
  std::regex marker("^\\{\"pid\":" + std::to_string(vt::os::current_pid()) +
                    ",\"startedMs\":[1-9][0-9]*,\"closed\":false,\"version\":\"1\\.0\\.11\"\\}$");
  EXPECT_TRUE(std::regex_match(dir.read("session.json"), marker)) << dir.read("session.json");
  // Files the state only reads are not made.
  for (const char* name : {"desktop.json", "updates.json", "audio.json"}) EXPECT_FALSE(fs::exists(dir / name)) << name;
}

TEST(AppState, BrokenSettingsFilesGiveDefaultsAndStayAsTheyWere) {
  TestFolder dir;
  // The byte order mark in front makes the whole file unacceptable. If it were skipped, keepAwake
  // would come out false and not as the default true.
  const std::string desktop = "\xEF\xBB\xBF{\"keepAwake\":false}";
  // The repeated key spoils the file as a whole: autoCheck is not taken from it either and stays
  // true.
  const std::string updates = R"({"channel":"beta","channel":"beta","autoCheck":false})";
  // This id lacks the generated form but is kept, so an existing id is not measured against that
  // form.
  const std::string device = R"({"deviceId":"my-device-id"})";
  dir.write("desktop.json", desktop);
  dir.write("updates.json", updates);
  dir.write("device.json", device);
  auto r = vt::app::AppState::create(dir.path());
  ASSERT_TRUE(r.ok()) << r.error_text();
  EXPECT_EQ((*r)->prefs.prefs.get(), (vt::app::Prefs{true, true}));
  EXPECT_EQ((*r)->updater.prefs.get(), (vt::app::UpdatePrefs{"stable", true}));
  EXPECT_EQ((*r)->account.device_id, "my-device-id");
  EXPECT_EQ(dir.read("desktop.json"), desktop);
  EXPECT_EQ(dir.read("updates.json"), updates);
  EXPECT_EQ(dir.read("device.json"), device);
}

TEST(AppState, LibraryFailuresEndStartUpWithTheirTexts) {
  {
    TestFolder dir;
    // A plain file at this path keeps the library folder from being created.
    dir.write("library", "a file where the folder belongs");
    auto r = vt::app::AppState::create(dir.path());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error_text(), "Not a directory");
  }
  {
    TestFolder dir;
    // A folder sits where the database file belongs, so opening it fails. Only the start of the
    // message is compared, since the rest comes from the database layer.
    fs::create_directories(dir / "library" / "library.db");
    auto r = vt::app::AppState::create(dir.path());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error_text().rfind("library database: ", 0), 0u) << r.error_text();
    // Nothing of the state was written.
    EXPECT_FALSE(fs::exists(dir / "session.json"));
  }
  {
    // A damaged catalogue stops start-up and is left for the user to recover.
    TestFolder dir;
    // These bytes lack SQLite's file header. The same bytes must still be there after the failed
    // start.
    const std::string junk(4096, '\x7f');
    fs::create_directories(dir / "library");
    dir.write("library/library.db", junk);
    auto r = vt::app::AppState::create(dir.path());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error_text(), "library database: file is not a database");
    EXPECT_EQ(dir.read("library/library.db"), junk);
  }
}

TEST(AppState, HttpsClientAllowsPlainHttpOnlyForALocalService) {
  struct Case {
    const char* origin;
    const char* url;
    bool allowed;
  };
  // The origin decides whether plain http is possible at all, and the URL is then judged by
  // itself. An https origin therefore refuses plain http even to its own host, and localhost does
  // not count as 127.0.0.1.
  const Case cases[] = {
      {"http://127.0.0.1:47809", "http://127.0.0.1:47809/api/x", true},
      // Plain http reaches this machine's 127.0.0.1 only, whatever the port.
      {"http://127.0.0.1/x", "http://example.com/", false},
      {"http://127.0.0.1/x", "http://127.0.0.1:9/x", true},
      {"http://127.0.0.1", "http://127.0.0.1/", true},  // exactly 16 characters
      {"http://127.0.0.", "http://127.0.0.1/", false},  // shorter than 16
      {"https://vantztolve.com", "http://vantztolve.com/", false},
      {"https://vantztolve.com", "https://vantztolve.com/api", true},
      {"https://vantztolve.com", "ftp://vantztolve.com/", false},
      {"http://localhost:47809", "http://localhost:47809/", false},
  };
  for (const Case& c : cases) {
    auto settings = vt::app::https_client_settings(c.origin);
    EXPECT_EQ(vt::app::client_allows_url(settings, c.url), c.allowed) << c.origin << " " << c.url;
    EXPECT_FALSE(settings.follow_redirects);
    EXPECT_EQ(settings.connect_timeout.count(), 6);
    EXPECT_EQ(settings.pool_idle_timeout.count(), 30);
    EXPECT_EQ(settings.tcp_keepalive.count(), 15);
  }
}

TEST(AppState, SavedPrefsReachMemoryAndFileAndSurviveAFailedWrite) {
  TestFolder dir;
  auto r = vt::app::AppState::create(dir.path());
  ASSERT_TRUE(r.ok());
  auto& s = **r;
  // The values follow the order of the saved keys, so {false, true} means keepAwake off and
  // notifications on.
  vt::app::save_prefs(s.prefs, {false, true});
  vt::app::save_update_prefs(s.updater, {"beta", false});
  EXPECT_EQ(dir.read("desktop.json"), "{\n  \"keepAwake\": false,\n  \"notifications\": true\n}");
  EXPECT_EQ(dir.read("updates.json"), "{\n  \"channel\": \"beta\",\n  \"autoCheck\": false\n}");
  // The next start reads them back.
  r->reset();
  auto again = vt::app::AppState::create(dir.path());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->prefs.prefs.get(), (vt::app::Prefs{false, true}));
  EXPECT_EQ((*again)->updater.prefs.get(), (vt::app::UpdatePrefs{"beta", false}));

  // A file that cannot be replaced keeps its old bytes; memory takes the new values.
  auto& p = (*again)->prefs;
  // The parent folder does not exist, so the write has to fail while the values in memory still
  // change.
  p.path = dir / "no-such-folder" / "desktop.json";
  vt::app::save_prefs(p, {true, false});
  EXPECT_EQ(p.prefs.get(), (vt::app::Prefs{true, false}));
  EXPECT_EQ(dir.read("desktop.json"), "{\n  \"keepAwake\": false,\n  \"notifications\": true\n}");
}
