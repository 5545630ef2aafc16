/*
 * Checks the marker file by which a start learns whether the run before it ended normally, and the
 * work done at exit. A start reads the old marker, reports it if another process left it open, and
 * writes its own over it; the exit reads the file again and sets closed only if the pid is its
 * own. The first tests use the marker functions with chosen pids and times, the last two a whole
 * AppState driven by run events.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/store/session.h"
#include "app/state.h"
#include "os/process.h"
#include "test_folder.h"
#include "vt-library/library.h"

using vt::app::Marker;
using vt::test::TestFolder;

TEST(SessionMarker, WrittenFormAndReadingRules) {
  EXPECT_EQ(vt::app::write_marker({4242, 1700000000123, false, "1.0.11"}),
            R"({"pid":4242,"startedMs":1700000000123,"closed":false,"version":"1.0.11"})");
  EXPECT_EQ(vt::app::write_marker({}), R"({"pid":0,"startedMs":0,"closed":false,"version":""})");

  struct Case {
    const char* bytes;
    std::optional<Marker> want;
  };
  // Missing fields take their defaults, and an array gives the fields in written order and may
  // stop early, but not run past four. The pid must be a whole number in 32 bits: 4294967296 is
  // 2^32, one past the largest. The start time takes the full 64-bit range.
  const Case cases[] = {
      {R"({"pid":7,"startedMs":9,"closed":true,"version":"x"})", Marker{7, 9, true, "x"}},
      {R"({"version":"v","pid":7,"other":{}})", Marker{7, 0, false, "v"}},
      {R"([7,9])", Marker{7, 9, false, ""}},
      {"{}", Marker{}},
      {R"({"pid":-1})", std::nullopt},
      {R"({"pid":4294967296})", std::nullopt},
      {R"({"pid":7.0})", std::nullopt},
      {R"({"startedMs":18446744073709551615})", Marker{0, 18446744073709551615ull, false, ""}},
      {R"({"pid":7,"pid":7})", std::nullopt},
      {R"({"closed":"true"})", std::nullopt},
      {R"({"pid":7}{})", std::nullopt},
      {R"([7,9,true,"v",1])", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(vt::app::read_marker(c.bytes), c.want) << c.bytes;
}

TEST(SessionMarker, PreviousRunJudgedAtStart) {
  const uint32_t me = 1000;
  struct Case {
    const char* name;
    const char* bytes;  // nullptr: no file
    bool crashed;
  };
  // A crash needs three things at once: a readable marker, a pid that is neither 0 nor this
  // process's, and closed still false. A marker that does not parse counts as no previous run.
  const Case cases[] = {
      {"other pid, not closed", R"({"pid":5,"startedMs":77,"closed":false,"version":"1.0.9"})", true},
      {"other pid, closed", R"({"pid":5,"startedMs":77,"closed":true,"version":"1.0.9"})", false},
      {"no pid", R"({"startedMs":77,"closed":false})", false},
      {"this very process", R"({"pid":1000,"closed":false})", false},
      {"empty object", "{}", false},
      {"invalid", R"({"pid":5,"closed":false)", false},
      {"missing", nullptr, false},
  };
  for (const Case& c : cases) {
    TestFolder dir;
    if (c.bytes) dir.write("session.json", c.bytes);
    auto info = vt::app::open_session(dir / "session.json", me, 123456, "1.0.11");
    EXPECT_EQ(info.previous.has_value(), c.crashed) << c.name;
    if (c.crashed) {
      EXPECT_EQ(*info.previous, (Marker{5, 77, false, "1.0.9"}));
    }
    // No answer about restoring has been given yet at the start, whether or not a crash was found.
    EXPECT_EQ(info.answer(), vt::app::RestoreAnswer::none);
    // This run's marker replaces the file whatever was there.
    EXPECT_EQ(dir.read("session.json"), R"({"pid":1000,"startedMs":123456,"closed":false,"version":"1.0.11"})")
        << c.name;
  }
}

TEST(SessionMarker, ClosedAtExitOnlyWhenOurs) {
  struct Case {
    const char* name;
    const char* bytes;
    const char* after;  // nullptr: unchanged
  };
  // Closing writes the marker anew from the fields it read, so the unknown "extra" is dropped and
  // an array comes back as an object. A marker of another run, or one that does not parse, keeps
  // its bytes.
  const Case cases[] = {
      {"ours", R"({"pid":1000,"startedMs":5,"closed":false,"version":"1.0.11","extra":1})",
       R"({"pid":1000,"startedMs":5,"closed":true,"version":"1.0.11"})"},
      {"ours in array form", R"([1000,5])", R"({"pid":1000,"startedMs":5,"closed":true,"version":""})"},
      {"another run's", R"({"pid":1001,"startedMs":5,"closed":false,"version":"1.0.11"})", nullptr},
      {"invalid", R"({"pid":1000,"pid":1000})", nullptr},
  };
  for (const Case& c : cases) {
    TestFolder dir;
    dir.write("session.json", c.bytes);
    vt::app::close_session(dir / "session.json", 1000);
    EXPECT_EQ(dir.read("session.json"), c.after ? c.after : c.bytes) << c.name;
  }
  // With no file there is nothing to close, and none is created.
  TestFolder dir;
  vt::app::close_session(dir / "session.json", 1000);
  EXPECT_EQ(dir.read("session.json"), "<missing>");
}

TEST(SessionMarker, KilledRunIsReportedByTheNextStartAndNormalExitCloses) {
  TestFolder dir;
  // A previous run that was killed left its marker open.
  dir.write("session.json", R"({"pid":1,"startedMs":1699999999999,"closed":false,"version":"1.0.10"})");
  auto state = vt::app::AppState::create(dir.path());
  ASSERT_TRUE(state.ok()) << state.error_text();
  auto& s = **state;
  ASSERT_TRUE(s.session.previous.has_value());
  EXPECT_EQ(s.session.previous->started_ms, 1699999999999u);
  EXPECT_EQ(s.session.previous->version, "1.0.10");

  auto started = vt::app::read_marker(dir.read("session.json"));
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->pid, vt::os::current_pid());
  EXPECT_FALSE(started->closed);

  vt::app::on_run_event(&s, vt::app::RunEvent::exit_requested);  // not the exit: nothing happens
  EXPECT_FALSE(vt::app::read_marker(dir.read("session.json"))->closed);
  vt::app::on_run_event(&s, vt::app::RunEvent::exit);
  auto closed = vt::app::read_marker(dir.read("session.json"));
  ASSERT_TRUE(closed.has_value());
  // The exit changes closed alone; pid and start time stay those written at the start.
  EXPECT_EQ(*closed, (Marker{started->pid, started->started_ms, true, "1.0.11"}));
  vt::app::on_run_event(nullptr, vt::app::RunEvent::exit);  // no state registered: nothing to do
}

// The exit never closes the library's connection: it empties the database's
// log into "library.db" itself, so a copy of that file alone holds the songs.
TEST(SessionMarker, ANormalExitLeavesTheLibraryInItsDatabaseFile) {
  TestFolder dir;
  auto state = vt::app::AppState::create(dir.path());
  ASSERT_TRUE(state.ok()) << state.error_text();
  auto& s = **state;
  ASSERT_TRUE(s.library);
  {
    // The connection is held only inside this block, so it is released before the exit event needs
    // the library.
    auto conn = s.library->lock();
    std::string sql =
        "BEGIN; INSERT INTO volumes (id, volume_key, label, kind, last_mount, mounted) "
        "VALUES (1, 'test:exit', NULL, 'fixed', '/music', 1);";
    // The rows go in as one transaction, after the volume that each of them refers to.
    for (int i = 0; i < 2500; ++i) {
      const std::string n = std::to_string(i);
      sql += "INSERT INTO tracks (id, volume_id, rel_path, file_name, ext, file_size, mtime_ms, date_added, "
             "last_scanned) VALUES ('d_" + n + "', 1, 'Song " + n + ".mp3', 'Song " + n + ".mp3', 'mp3', 7000000, 1, 1, 1);";
    }
    sql += "COMMIT;";
    ASSERT_TRUE(conn->exec(sql));
  }
  vt::app::on_run_event(&s, vt::app::RunEvent::exit);

  TestFolder copy;
  std::filesystem::create_directories(copy / "library");
  // The state is still alive here and its connection open, so songs left only in the log would be
  // missing from this copy and the count would fall short of 2500.
  std::filesystem::copy_file(s.library->db_path(), copy / "library" / "library.db");
  auto alone = vt::library::open_library(copy.path());
  ASSERT_TRUE(alone) << alone.error_text();
  auto conn = (*alone)->lock();
  auto count = conn->prepare("SELECT COUNT(*) FROM tracks");
  ASSERT_TRUE(count);
  ASSERT_TRUE(count->step());
  EXPECT_EQ(count->int64(0), 2500);
}
