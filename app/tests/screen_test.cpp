// The second screen on the fake shell: its settings file, the opening and
// its monitor choice, the routes' answers, and the watcher's checks.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "app/desktop/screen.h"
#include "libwin_rig.h"

namespace vt::app::test {
namespace {

using J = nlohmann::json;

// Adds the second screen to the shared rig: its state on the rig's hand-driven clock, a row of
// fake monitors, and the main window. The monitors are set before the main window is made, so it
// starts with A, the studio's monitor, already in place. The helpers reach the settings file
// directly, past the routes, so a test can plant a broken one or see that none was written.
struct ScreenRig : LibWinRig {
  ScreenState& screen = *new ScreenState;  // outlives the watcher's thread, as in the program
  std::shared_ptr<os::FakeWindow> main;

  // Monitor "A" carries the studio; the others are given by name, left to right.
  explicit ScreenRig(std::vector<const char*> others = {}) {
    app.screen = &screen;
    // The watcher waits on this clock, so its delays pass only when a test advances it.
    screen.clock = &clock;
    set_others(others);
    main = main_window();
  }
  void set_others(const std::vector<const char*>& others) {
    std::vector<os::Monitor> table{monitor("A", 0, 0, 1920, 1080, 1040, true)};
    // The others start at A's right edge and are 2560 wide, so {"B", "C"} puts B at x = 1920 and C
    // at 1920 + 2560 = 4480.
    int32_t x = 1920;
    for (const char* name : others) {
      table.push_back(monitor(name, x, 0, 2560, 1440, 1440));
      x += 2560;
    }
    shell.set_monitors(table);
  }
  // Null while no window has the label; the tests read that as closed or not yet opened.
  std::shared_ptr<os::FakeWindow> screen_window() { return shell.fake_window(kScreenWindowLabel); }
  std::string config_text() { return dir.read(kScreenConfigFile); }
  bool config_written() { return std::filesystem::exists(dir / kScreenConfigFile); }
  void write_config(const std::string& text) { ASSERT_TRUE(os::write_file_atomic(dir / kScreenConfigFile, text).ok()); }
};

TEST(ScreenConfig, ReadsAnObjectWholeOrNotAtAll) {
  const ScreenConfig defaults;
  // A missing key takes its default and an unknown one is passed over, but a wrong type, a
  // repeated key, trailing text or a value that is not an object gives nullopt for the whole text.
  // The mode is not checked against the known names here, so "Odd" comes through as it stands; the
  // routes are what refuse it.
  const std::pair<const char*, std::optional<ScreenConfig>> cases[] = {
      {R"({"autoOpen":true})", ScreenConfig{std::nullopt, "decks", true}},
      {" \r\n\t{\"monitor\":\"B\",\"mode\":\"Odd\",\"extra\":[1,{}]} \n", ScreenConfig{"B", "Odd", false}},
      {R"({"monitor":null,"mode":"nowplaying"})", ScreenConfig{std::nullopt, "nowplaying", false}},
      {R"({"mode":3})", std::nullopt},
      {R"({"autoOpen":"yes"})", std::nullopt},
      {R"({"mode":"decks","mode":"nowplaying"})", std::nullopt},
      {R"({"mode":"decks"} x)", std::nullopt},
      {R"(["B","decks",true])", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_screen_config(text), want) << text;
  EXPECT_EQ(screen_config_text({"B", "decks", false}), "{\n  \"monitor\": \"B\",\n  \"mode\": \"decks\",\n  \"autoOpen\": false\n}");
  EXPECT_EQ(screen_config_text(defaults), "{\n  \"monitor\": null,\n  \"mode\": \"decks\",\n  \"autoOpen\": false\n}");

  ScreenRig rig;
  // No file yet, then a file with text after its object: the loader turns both into the defaults,
  // so callers never see the parser's nullopt.
  EXPECT_EQ(load_screen_config(rig.app), defaults);
  rig.write_config(R"({"mode":"nowplaying"} trailing)");
  EXPECT_EQ(load_screen_config(rig.app), defaults);
}

TEST(ScreenOpen, OneMonitorRefusesFullScreenButOpensInAWindow) {
  ScreenRig rig;
  // A is the studio's own monitor and there is no other, so the refusal has to come before a
  // window is built or the settings are saved.
  auto refused = rig.call("POST", "/__desktop/screen/open", "{}");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(J::parse(refused.body), (J{{"error", kNoSecondMonitor}}));
  EXPECT_EQ(rig.screen_window(), nullptr);
  EXPECT_FALSE(rig.config_written());

  // A window may share the studio's monitor. Such an opening leaves "on" null even though a
  // monitor was named, because "on" tells where the full screen is.
  J status = rig.route("POST", "/__desktop/screen/open", R"({"windowed":true,"monitor":"A"})");
  EXPECT_EQ(status["open"], true);
  EXPECT_EQ(status["on"], nullptr);
  EXPECT_EQ(status["unplugged"], nullptr);
  auto window = rig.screen_window();
  ASSERT_NE(window, nullptr);
  const os::WindowOptions& o = window->options();
  EXPECT_EQ(o.url, "vantztolve://localhost/screen/");
  EXPECT_EQ(o.title, kScreenWindowTitle);
  // Built hidden and without focus, so that it appears only after the operations below have given
  // it its size and place.
  EXPECT_EQ(std::make_tuple(o.min_width, o.min_height, o.visible, o.focused, o.remember_state),
            std::make_tuple(480, 270, false, false, false));
  // The size has to be set before centring, which depends on it. A's work area is 1920x1040, less
  // than its full height of 1080, so the position is (1920 - 1280) / 2 = 320 across and (1040 -
  // 720) / 2 = 160 down.
  EXPECT_EQ(window->operations(), (std::vector<std::string>{"unfullscreen", "logical size 1280x720", "center", "show",
                                                            "focus"}));
  // Centred on the work area of the monitor it stands on.
  EXPECT_EQ(window->state().position, (os::PhysicalPosition{320, 160}));
  // The && guard makes the script do nothing while the page has not yet defined VantzScreen.
  EXPECT_EQ(window->scripts(), (std::vector<std::string>{R"(window.VantzScreen && window.VantzScreen.setMode("decks"))"}));
}

TEST(ScreenOpen, FullScreenGoesToTheMonitorThatIsNotTheStudios) {
  ScreenRig rig({"B", "C"});
  J status = rig.route("POST", "/__desktop/screen/open", "{}");
  EXPECT_EQ(status["on"], "B");
  EXPECT_EQ(status["open"], true);
  // The monitor that was chosen is saved, although the request named none.
  EXPECT_EQ(rig.config_text(), "{\n  \"monitor\": \"B\",\n  \"mode\": \"decks\",\n  \"autoOpen\": false\n}");
  auto window = rig.screen_window();
  // B's rectangle is applied before full screen, so the window already stands on B when it fills
  // the screen. Leaving full screen comes first, also for a new window, so one sequence serves
  // both a fresh opening and a move.
  EXPECT_EQ(window->operations(), (std::vector<std::string>{"unfullscreen", "position 1920,0", "size 2560x1440",
                                                            "fullscreen", "show", "focus"}));
  EXPECT_TRUE(window->state().fullscreen);

  // Moved in place to a wanted monitor; a mode in the wrong case is ignored.
  status = rig.route("POST", "/__desktop/screen/open", R"({"monitor":"C","mode":"Nowplaying"})");
  EXPECT_EQ(status["on"], "C");
  EXPECT_EQ(rig.shell.built().size(), 2u);  // the main window and this one
  EXPECT_EQ(window->scripts().back(), R"(window.VantzScreen && window.VantzScreen.setMode("decks"))");
  // A monitor not connected: the first other one, not the saved one.
  status = rig.route("POST", "/__desktop/screen/open", R"({"monitor":"Z","mode":"nowplaying"})");
  EXPECT_EQ(status["on"], "B");
  // What is saved is the monitor really used, B, and neither the wanted Z nor the C saved by the
  // opening before.
  EXPECT_EQ(status["config"], (J{{"monitor", "B"}, {"mode", "nowplaying"}, {"autoOpen", false}}));

  // The studio's own monitor is refused even with others free; nothing changes.
  std::string before = rig.config_text();
  EXPECT_EQ(rig.call("POST", "/__desktop/screen/open", R"({"monitor":"A"})").status, 409);
  EXPECT_EQ(rig.config_text(), before);
  EXPECT_EQ(screen_state(rig.app).on(), "B");
}

TEST(ScreenOpen, FailuresOfTheShellReachTheAnswer) {
  ScreenRig rig({"B"});
  rig.shell.fail_builds("no window today");
  auto a = rig.call("POST", "/__desktop/screen/open", "{}");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(J::parse(a.body), (J{{"error", "no window today"}}));
  // The settings and "on" change only after a window was built, so a failed build leaves both as
  // they were.
  EXPECT_FALSE(rig.config_written());
  EXPECT_EQ(screen_state(rig.app).on(), std::nullopt);
  rig.shell.fail_builds("");
  rig.shell.fail_monitors(true);
  // Even an opening in a window needs the monitor list, so a failing listing refuses it too.
  a = rig.call("POST", "/__desktop/screen/open", R"({"windowed":true})");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(J::parse(a.body), (J{{"error", "the monitors could not be listed"}}));
}

TEST(ScreenStatus, DescribesTheMonitorsAndDegradesOnFailures) {
  ScreenRig rig({"B"});
  auto table = rig.shell.monitors().value();
  // A monitor with no name, left of A, whose scale is not a number. JSON cannot hold NaN, so the
  // scale must come out as null, like the id. Its number is 3 despite x = -800: numbers follow the
  // listing's order and not the position.
  table.push_back(monitor(nullptr, -800, 0, 800, 600, 600, false, std::nan("")));
  rig.shell.set_monitors(table);
  J status = rig.route("GET", "/__desktop/screen");
  EXPECT_EQ(status["monitors"],
            (J::parse(R"([{"id":"A","number":1,"width":1920,"height":1080,"x":0,"y":0,"scale":1.0,"primary":true,"studio":true},
                          {"id":"B","number":2,"width":2560,"height":1440,"x":1920,"y":0,"scale":1.0,"primary":false,"studio":false},
                          {"id":null,"number":3,"width":800,"height":600,"x":-800,"y":0,"scale":null,"primary":false,"studio":false}])")));
  EXPECT_EQ(status["open"], false);
  EXPECT_EQ(status["config"], (J{{"monitor", nullptr}, {"mode", "decks"}, {"autoOpen", false}}));

  rig.route("POST", "/__desktop/screen/open", "{}");
  // Hiding keeps the window and its monitor, so "open" turns false while "on" stays B.
  rig.screen_window()->hide();
  // Where an opening answers 409 to a failing listing, the status still answers, with an empty
  // list and the rest taken from the state and the settings.
  rig.shell.fail_monitors(true);
  status = rig.route("GET", "/__desktop/screen");
  EXPECT_EQ(status["monitors"], J::array());
  EXPECT_EQ(status["open"], false);  // hidden, not gone
  EXPECT_EQ(status["on"], "B");
  EXPECT_EQ(status["config"]["monitor"], "B");
}

TEST(ScreenRoutes, ConfigChangesOnlyWhatItIsGivenAndAlwaysWrites) {
  ScreenRig rig({"B"});
  // A broken body changes nothing but still writes the defaults.
  rig.route("POST", "/__desktop/screen/config", "not json");
  EXPECT_EQ(rig.config_text(), screen_config_text({}));
  // Each field is refused on its own terms: autoOpen must be a real boolean and the mode an exact
  // name.
  rig.route("POST", "/__desktop/screen/config", R"({"autoOpen":"true","mode":"Nowplaying"})");
  EXPECT_EQ(load_screen_config(rig.app), ScreenConfig{});

  rig.route("POST", "/__desktop/screen/open", R"({"windowed":true})");
  auto window = rig.screen_window();
  // Counted before a refused mode and compared after it, to show that only an accepted mode is
  // passed on to the open window.
  size_t scripts = window->scripts().size();
  rig.route("POST", "/__desktop/screen/config", R"({"mode":"Nowplaying"})");
  EXPECT_EQ(window->scripts().size(), scripts);
  J status = rig.route("POST", "/__desktop/screen/config", R"({"mode":"nowplaying","autoOpen":true})");
  EXPECT_EQ(window->scripts().back(), R"(window.VantzScreen && window.VantzScreen.setMode("nowplaying"))");
  // The opening in a window saved no monitor, so this is still null.
  EXPECT_EQ(status["config"], (J{{"monitor", nullptr}, {"mode", "nowplaying"}, {"autoOpen", true}}));
  EXPECT_EQ(window->operations().size(), 5u);  // the opening's, nothing more
}

TEST(ScreenRoutes, CloseAndTheWindowsOwnDestructionEmptyOn) {
  ScreenRig rig({"B"});
  // Closing with nothing open is a plain success and not an error.
  J status = rig.route("POST", "/__desktop/screen/close");
  EXPECT_EQ(status["open"], false);

  rig.route("POST", "/__desktop/screen/open", "{}");
  // Planted by hand to show that a close by the user clears "on" but leaves "unplugged" alone; the
  // opening and the watcher are what change that one.
  screen_state(rig.app).set_unplugged("X");
  rig.screen_window()->close_box();  // the user's close button is not intercepted
  EXPECT_EQ(rig.screen_window(), nullptr);
  EXPECT_EQ(screen_state(rig.app).on(), std::nullopt);
  EXPECT_EQ(screen_state(rig.app).unplugged(), "X");

  rig.route("POST", "/__desktop/screen/open", "{}");
  auto window = rig.screen_window();
  status = rig.route("POST", "/__desktop/screen/close");
  EXPECT_TRUE(window->state().destroyed);
  EXPECT_EQ(status["on"], nullptr);
  EXPECT_EQ(status["open"], false);
  // The saved monitor outlives the close, unlike "on".
  EXPECT_EQ(status["config"]["monitor"], "B");
}

TEST(ScreenWatcher, OpensAfterStartWithoutFocusAndFollowsALostMonitor) {
  ScreenRig rig({"B"});
  rig.write_config(R"({"autoOpen":true})");
  // The main window holds the focus beforehand, so the checks below can tell whether the automatic
  // opening took it away.
  rig.main->set_focus();
  // Runs the real watcher loop with its own copy of the app handle, as the thread is detached and
  // is not joined at the end of the test.
  std::thread([app = rig.app] { screen_watch_thread(app); }).detach();
  // The thread must be waiting before the clock moves; time advanced earlier would not count
  // toward its delay. The later steps keep the same order.
  ASSERT_TRUE(rig.clock.await_waiters(1));
  // One millisecond short of the 4 s start delay: 3999 ms opens nothing, and the next 1 ms
  // completes it.
  rig.clock.advance(std::chrono::milliseconds(3999));
  EXPECT_EQ(rig.screen_window(), nullptr);
  rig.clock.advance(std::chrono::milliseconds(1));
  // The settings are saved last.
  ASSERT_TRUE(eventually([&] { return load_screen_config(rig.app).monitor == "B"; }));
  EXPECT_EQ(screen_state(rig.app).on(), "B");
  auto window = rig.screen_window();
  EXPECT_TRUE(window->state().fullscreen);
  EXPECT_FALSE(window->state().focused);
  EXPECT_TRUE(rig.main->state().focused);
  // An opening through the route ends with "show" and "focus"; the watcher's uses this single
  // operation instead.
  EXPECT_EQ(window->operations().back(), "show without focus");

  // B unplugged: gone at the next check, 2 s on.
  rig.set_others({});
  ASSERT_TRUE(rig.clock.await_waiters(1));
  rig.clock.advance(std::chrono::seconds(2));
  // The loss moves the name from "on" to "unplugged" and destroys the window, so the status can
  // still say which monitor went away.
  ASSERT_TRUE(eventually([&] { return screen_state(rig.app).unplugged() == "B"; }));
  EXPECT_TRUE(window->state().destroyed);
  J status = rig.route("GET", "/__desktop/screen");
  EXPECT_EQ(status["on"], nullptr);
  EXPECT_EQ(status["unplugged"], "B");
  // Only the studio's monitor: nothing more.
  ASSERT_TRUE(rig.clock.await_waiters(1));
  rig.clock.advance(std::chrono::seconds(2));
  ASSERT_TRUE(rig.clock.await_waiters(1));
  EXPECT_EQ(rig.screen_window(), nullptr);
  // A third monitor: opened there at the next check.
  rig.set_others({"C"});
  rig.clock.advance(std::chrono::seconds(2));
  ASSERT_TRUE(eventually([&] { return load_screen_config(rig.app).monitor == "C"; }));
  EXPECT_EQ(screen_state(rig.app).on(), "C");
  // A new opening clears the note of the lost monitor.
  EXPECT_EQ(screen_state(rig.app).unplugged(), std::nullopt);
}

// Calls the watcher's check directly, without its thread or clock. The started flag belongs to the
// caller and carries the first decision from one check to the next, so the same variable must be
// passed throughout a run.
TEST(ScreenWatcher, OpensByItselfOnlyAtTheFirstDecisionOrAfterALoss) {
  struct Case {
    const char* name;
    bool auto_open;
    std::vector<const char*> at_start;
    bool opened;
  };
  // In both rows the first check uses up the chance to open by itself, so B being there at the
  // second check changes nothing, even with autoOpen on.
  const Case cases[] = {
      {"autoOpen off", false, {"B"}, false},
      {"one monitor at start", true, {}, false},
  };
  for (const Case& c : cases) {
    ScreenRig rig(c.at_start);
    if (c.auto_open) rig.write_config(R"({"autoOpen":true})");
    bool started = false;
    screen_watch_check(rig.app, started);
    EXPECT_TRUE(started) << c.name;
    rig.set_others({"B"});  // connected later in the run
    screen_watch_check(rig.app, started);
    EXPECT_EQ(rig.screen_window() != nullptr, c.opened) << c.name;
  }

  // Closed by the user after the first decision: not reopened.
  ScreenRig rig({"B"});
  rig.write_config(R"({"autoOpen":true})");
  bool started = false;
  screen_watch_check(rig.app, started);
  ASSERT_NE(rig.screen_window(), nullptr);
  rig.route("POST", "/__desktop/screen/close");
  screen_watch_check(rig.app, started);
  EXPECT_EQ(rig.screen_window(), nullptr);
  // Open in a window: kept whatever monitors come and go, a failing listing included.
  rig.route("POST", "/__desktop/screen/open", R"({"windowed":true})");
  rig.shell.fail_monitors(true);
  screen_watch_check(rig.app, started);
  rig.shell.fail_monitors(false);
  rig.set_others({});
  // A full screen would count as lost with its monitor gone, but a window has no "on" to lose.
  screen_watch_check(rig.app, started);
  EXPECT_NE(rig.screen_window(), nullptr);
}

}  // namespace
}  // namespace vt::app::test
