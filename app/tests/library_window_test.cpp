// The library window itself on the fake shell: its building, the hand-over
// to the page's window.open, its moves and close box, and its routes.
#include <gtest/gtest.h>

#include "app/libwin/library_window.h"
#include "app/libwin/libwin_actions.h"
#include "libwin_rig.h"

namespace vt::app {
namespace {

using namespace std::chrono_literals;
using test::LibWinRig;
using test::monitor;
using Lines = std::vector<std::string>;
using J = nlohmann::json;

const std::string kPage = "vantztolve://localhost/library-window/";

os::NewWindowDecision window_open(const std::shared_ptr<os::FakeWindow>& main, const std::string& url) {
  return main->options().on_new_window(url, "");
}

TEST(LibraryWindow, APreparedWindowIsHandedOverOnceThenBroughtToTheFront) {
  LibWinRig rig;
  auto main = rig.main_window();
  J status = rig.route("POST", "/__desktop/libwin/prepare");
  EXPECT_EQ(status["open"], true);
  EXPECT_EQ(status["state"]["opening"], true);
  EXPECT_TRUE(rig.runtime.prepared);
  EXPECT_EQ(rig.log(), (Lines{"app: preparing the library window",
                              "app: built in 0 ms, 1190x728 at 365,156 (wanted 365,156; scale 1)"}));
  // Prepared and waiting: a second prepare answers at once and writes nothing.
  EXPECT_EQ(rig.route("POST", "/__desktop/libwin/prepare")["open"], true);
  EXPECT_EQ(rig.log().size(), 2u);

  auto library = rig.shell.fake_window(kLibraryWindowLabel);
  ASSERT_TRUE(library);
  const os::WindowOptions& o = library->options();
  EXPECT_EQ(o.url, "about:blank");
  EXPECT_EQ(o.title, "Vantz Tolve DJ: music library");
  EXPECT_EQ(std::make_pair(o.min_width, o.min_height), std::make_pair(520, 360));
  EXPECT_FALSE(o.visible || o.focused || o.native_file_drops || o.webview_drop_handling || o.remember_state);
  EXPECT_TRUE(o.view_from_opener);
  EXPECT_TRUE(o.on_navigation("about:blank"));
  EXPECT_TRUE(o.on_navigation(kPage + "?x=1"));
  EXPECT_FALSE(o.on_navigation("vantztolve://localhost/online/"));

  EXPECT_EQ(window_open(main, kPage).answer, os::NewWindowAnswer::hand_over);
  // Asked again while it is open: refused, and the window comes to the front.
  EXPECT_EQ(window_open(main, kPage).answer, os::NewWindowAnswer::deny);
  EXPECT_EQ(window_open(main, kPage).answer, os::NewWindowAnswer::deny);
  // The bring-to-front threads may already have added their own trace
  // lines among the answers'.
  Lines log = rig.log();
  ASSERT_GE(log.size(), 5u) << testing::PrintToString(log);
  EXPECT_EQ(log[2], "app: handing over the prepared window");
  EXPECT_EQ(log[3], "app: asked again while open: bringing it to the front");
  EXPECT_EQ(std::count(log.begin(), log.end(), "app: asked again while open: bringing it to the front"), 2)
      << testing::PrintToString(log);
  // The bring-to-front runs on threads of their own.
  EXPECT_TRUE(test::eventually([&] {
    auto ops = library->operations();
    return std::count(ops.begin(), ops.end(), "focus") == 2;
  }));
  EXPECT_TRUE(library->state().visible);

  // 8 s after the hand-over the page still has not asked: it is shown. The
  // bring-to-front threads' waits for the main thread (3 s ahead) may still
  // be in progress, so the move waits for the 8 s wait itself.
  ASSERT_TRUE(rig.clock.await_waiter_until(rig.clock.now() + kUnaskedShowDelay));
  rig.clock.advance(kUnaskedShowDelay);
  EXPECT_TRUE(test::eventually([&] {
    Lines now = rig.log();
    return std::find(now.begin(), now.end(), "app: the page didn't ask for the window: showing it") != now.end();
  }));
}

TEST(LibraryWindow, NothingPreparedTheWindowIsBuiltOnTheSpot) {
  LibWinRig rig;
  auto main = rig.main_window();
  for (const char* refused : {"vantztolve://localhost/library-window", "vantztolve://localhost/library-window/x",
                              "https://example.com/library-window/", "vantztolve://localhost/Library-Window/",
                              "about:blank"})
    EXPECT_EQ(window_open(main, refused).answer, os::NewWindowAnswer::deny) << refused;
  EXPECT_TRUE(rig.log().empty());
  EXPECT_FALSE(rig.shell.window(kLibraryWindowLabel));

  auto decision = window_open(main, "https://vantztolve.localhost/library-window/?from=studio#top");
  EXPECT_EQ(decision.answer, os::NewWindowAnswer::hand_over);
  EXPECT_EQ(decision.label, kLibraryWindowLabel);
  Lines log = rig.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "app: building the library window (it wasn't prepared)");
  EXPECT_TRUE(log[1].starts_with("app: built in "));
  EXPECT_TRUE(load_libwin_state(rig.app).opening);
  EXPECT_FALSE(rig.runtime.prepared);

  // A build that fails refuses the window and clears `opening` again.
  LibWinRig failing;
  auto main2 = failing.main_window();
  failing.shell.fail_builds("no display");
  EXPECT_EQ(window_open(main2, kPage).answer, os::NewWindowAnswer::deny);
  EXPECT_EQ(failing.log(), (Lines{"app: building the library window (it wasn't prepared)",
                                  "app: the window could not be built: no display"}));
  EXPECT_FALSE(load_libwin_state(failing.app).opening);
  EXPECT_NE(failing.state_text().find("\"opening\": false"), std::string::npos);
}

TEST(LibraryWindow, ItIsBuiltInLogicalPixelsOfTheMonitorItOpensOn) {
  LibWinRig rig;
  rig.shell.set_monitors({monitor("Studio", 0, 0, 1920, 1080, 1040, true),
                          monitor("Retina", 1920, 0, 3000, 2000, 2000, false, 1.5)});
  rig.save(test::placed(2100, 300, 1200, 760));
  ASSERT_TRUE(build_library_window(rig.app));
  const os::WindowOptions& o = rig.shell.fake_window(kLibraryWindowLabel)->options();
  EXPECT_DOUBLE_EQ(o.width, 800);
  EXPECT_NEAR(o.height, 506.667, 0.001);
  EXPECT_DOUBLE_EQ(*o.x, 1400);
  EXPECT_DOUBLE_EQ(*o.y, 200);
  EXPECT_TRUE(rig.log().back().starts_with("app: built in 0 ms, 1200x760 at ")) << rig.log().back();
  EXPECT_TRUE(rig.log().back().ends_with(" (wanted 2100,300; scale 1.5)")) << rig.log().back();

  // No monitor holding the centre: logical is physical.
  LibWinRig plain;
  plain.shell.set_monitors({monitor(nullptr, 0, 0, 1920, 1080, 1040, true, 2.0)});
  plain.save(test::placed(1800, 0, 1000, 300));
  ASSERT_TRUE(build_library_window(plain.app));
  const os::WindowOptions& p = plain.shell.fake_window(kLibraryWindowLabel)->options();
  EXPECT_EQ(std::make_pair(p.width, p.height), std::make_pair(1000.0, 300.0));
}

TEST(LibraryWindow, MovesBecomeThePendingStateAndTheCloseBoxAsksThePageToDock) {
  LibWinRig rig;
  auto main = rig.main_window();
  ASSERT_TRUE(build_library_window(rig.app));
  auto w = rig.shell.fake_window(kLibraryWindowLabel);
  auto pending = [&] {
    std::lock_guard lock(rig.runtime.pending_mu);
    return rig.runtime.pending;
  };
  w->set_title_bar(30);
  w->user_moves({200, 120});
  w->user_resizes({900, 700});
  LibWinState want;
  want.x = 200;
  want.y = 120;
  want.width = 900;  // the client area, not the frame
  want.height = 700;
  want.monitor = "Studio";
  EXPECT_EQ(pending(), want);
  EXPECT_FALSE(std::filesystem::exists(rig.dir / kLibWinStateFile));  // the state loop writes it

  // Maximised and moved: the last normal geometry stays. Minimised: nothing changes.
  w->set_maximized(true);
  w->user_moves({0, 0});
  want.maximized = true;
  EXPECT_EQ(pending(), want);
  w->set_minimized(true);
  w->user_moves({-32000, -32000});
  EXPECT_EQ(pending(), want);

  // The close box: held open, the dock script goes to the main page.
  EXPECT_TRUE(w->close_box());
  ASSERT_EQ(main->scripts().size(), 1u);
  EXPECT_EQ(main->scripts()[0], kLibraryDockScript);
  EXPECT_EQ(kLibraryDockScript.size(), 135u);
  // Without the main window it closes at once.
  main->destroy();
  EXPECT_FALSE(w->close_box());
  EXPECT_FALSE(rig.shell.window(kLibraryWindowLabel));
}

TEST(LibWinRoutes, StateCloseAndPrepareKeepTheRecordStraight) {
  LibWinRig rig;
  // No main window: prepare builds nothing, writes nothing, leaves `opening`.
  J status = rig.route("POST", "/__desktop/libwin/prepare");
  EXPECT_EQ(status["open"], false);
  EXPECT_TRUE(rig.log().empty());
  EXPECT_FALSE(std::filesystem::exists(rig.dir / kLibWinStateFile));

  LibWinState opening;
  opening.opening = true;
  opening.undocked = true;
  for (const char* body : {R"({"undocked":"yes"})", "", "[true]", R"({"undocked":1})"}) {
    rig.save(opening);
    status = rig.route("POST", "/__desktop/libwin/state", body);
    EXPECT_EQ(status["state"]["undocked"], false) << body;
    EXPECT_EQ(status["state"]["opening"], false) << body;
  }
  // A pending placement is written with the page's answer, not lost.
  LibWinState moved;
  moved.x = 42;
  rig.runtime.pending = moved;
  status = rig.route("POST", "/__desktop/libwin/state", R"({"undocked":true})");
  EXPECT_EQ(status["state"]["undocked"], true);
  EXPECT_EQ(status["state"]["x"], 42);
  EXPECT_FALSE(rig.runtime.pending);

  // Close: `opening` and the preparation cleared, the pending placement kept.
  auto main = rig.main_window();
  rig.route("POST", "/__desktop/libwin/prepare");
  ASSERT_TRUE(rig.runtime.prepared);
  moved.x = 77;
  rig.runtime.pending = moved;
  status = rig.route("POST", "/__desktop/libwin/close", "{}");
  EXPECT_FALSE(rig.runtime.prepared);
  EXPECT_FALSE(rig.shell.window(kLibraryWindowLabel));
  EXPECT_EQ(status["open"], false);
  EXPECT_EQ(status["state"]["x"], 77);
  EXPECT_EQ(status["state"]["opening"], false);
  EXPECT_EQ(rig.log().back(), "app: closed");
  // With no window it still answers and writes its line.
  EXPECT_EQ(rig.route("POST", "/__desktop/libwin/close")["open"], false);
  EXPECT_EQ(rig.log().back(), "app: closed");

  // Show and focus without a window answer the status; focus restores a minimised one.
  EXPECT_EQ(rig.route("POST", "/__desktop/libwin/show")["open"], false);
  auto w = rig.plain_library_window();
  w->minimize();
  EXPECT_EQ(rig.route("POST", "/__desktop/libwin/focus")["open"], true);
  auto st = w->state();
  EXPECT_TRUE(!st.minimized && st.visible && st.focused);
  EXPECT_EQ(rig.route("GET", "/__desktop/libwin"), libwin_status_json(rig.app));
}

TEST(LibWinRoutes, TraceWritesThePagesLinesAndLogReadsTheLastSixty) {
  LibWinRig rig;
  EXPECT_EQ(rig.route("GET", "/__desktop/libwin/log"), (J{{"lines", J::array()}}));
  const std::string ok = R"({"ok":true})";
  std::string checks;
  for (int i = 0; i < 300; ++i) checks += "\xE2\x9C\x93";
  struct Case {
    std::string body;
    std::string line;
  } cases[] = {
      {J{{"msg", std::string(400, 'a')}}.dump(), "page: " + std::string(300, 'a')},
      {J{{"msg", checks + "more"}}.dump(), "page: " + checks},
      {"{}", "page: "},
      {"not json", "page: "},
      {R"({"msg":["x"]})", "page: "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rig.route("POST", "/__desktop/libwin/trace", c.body), J::parse(ok));
    EXPECT_EQ(rig.log().back(), c.line);
  }

  std::string log;
  for (int i = 1; i <= 100; ++i) log += std::to_string(i) + " line " + std::to_string(i) + (i % 2 ? "\r\n" : "\n");
  rig.dir.write(kLibWinLogFile, log + "101 last");
  J lines = rig.route("GET", "/__desktop/libwin/log")["lines"];
  ASSERT_EQ(lines.size(), 60u);
  EXPECT_EQ(lines[0], "42 line 42");
  EXPECT_EQ(lines[1], "43 line 43");
  EXPECT_EQ(lines[59], "101 last");
  rig.dir.write(kLibWinLogFile, log);
  lines = rig.route("GET", "/__desktop/libwin/log")["lines"];
  EXPECT_EQ(lines[0], "41 line 41");
  EXPECT_EQ(lines[59], "100 line 100");
  rig.dir.write(kLibWinLogFile, "1 ok\n2 \xFF\n");
  EXPECT_EQ(rig.route("GET", "/__desktop/libwin/log"), (J{{"lines", J::array()}}));
}

}  // namespace
}  // namespace vt::app
