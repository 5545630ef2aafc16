// The library window's core: its trace log and main-thread waits, its saved
// record and placement, its actions and its state loop.
#include <gtest/gtest.h>

#include <thread>

#include "app/libwin/libwin_actions.h"
#include "app/libwin/libwin_log.h"
#include "app/libwin/libwin_state.h"
#include "app/libwin/libwin_state_loop.h"
#include "app/libwin/window_actions.h"
#include "libwin_rig.h"
#include "os/clock.h"

namespace vt::app {
namespace {

using namespace std::chrono_literals;
using test::LibWinRig;
using test::monitor;
using Lines = std::vector<std::string>;

TEST(LibWinLog, EntriesAreStampedLinesAndALongLogKeepsItsSecondHalf) {
  LibWinRig rig;
  uint64_t before = os::unix_ms();
  // The carriage return and the line feed each become one space, hence the two spaces in the
  // expected text, so an entry stays on one line of the log.
  append_libwin_log(rig.app, "one\r\ntwo");
  append_libwin_log(rig.app, "é ✓");
  EXPECT_EQ(rig.log(), (Lines{"one  two", "é ✓"}));
  // stoull reads the digits at the start of the file and stops at the space after them, so this is
  // the first entry's stamp.
  uint64_t stamp = std::stoull(rig.dir.read(kLibWinLogFile));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, os::unix_ms());

  // Cut points: after the first line feed at or after the middle, else the
  // first character boundary there; a log that is not UTF-8 is cut alike.
  struct Case {
    // The log before the append. 65536 bytes are kept whole; one byte more and the log is cut, its
    // middle being half the size rounded down: 65537 / 2 = 32768. In the second row the line feed
    // is at offset 32769, so the 32767 bytes after it stay.
    std::string old;
    // What must stand before the new entry. The three-byte character covers offsets 32767 to
    // 32769, so a middle of 32768 moves the cut on to 32770. In the last row the line feed is at
    // 32768 itself, which counts as at the middle.
    std::string kept;
  } cases[] = {
      {std::string(65536, 'x'), std::string(65536, 'x')},
      {std::string(32768, 'b') + "c\n" + std::string(32767, 'd'), std::string(32767, 'd')},
      // The only line feed lies before the middle: cut at the middle.
      {std::string(32767, 'b') + "\n" + std::string(32769, 'e'), std::string(32769, 'e')},
      // The middle falls inside a character: cut after it.
      {std::string(32767, 'g') + "\xE2\x9C\x93" + std::string(32767, 'h'), std::string(32767, 'h')},
      {std::string(65537, 'i') + "\xFF", std::string(32768, 'i') + "\xFF"},
      {"\xFF\xFE" + std::string(32766, 'j') + "\n" + std::string(32768, 'k'), std::string(32768, 'k')},
  };
  for (const auto& c : cases) {
    rig.dir.write(kLibWinLogFile, c.old);
    append_libwin_log(rig.app, "new");
    std::string now = rig.dir.read(kLibWinLogFile);
    // A failure has to end the test here, since substr throws when its start lies past the end of
    // the string.
    ASSERT_GT(now.size(), c.kept.size());
    EXPECT_EQ(now.substr(0, c.kept.size()), c.kept) << c.old.size();
    std::string added = now.substr(c.kept.size());
    // The first character that is no digit must be the first space: the entry opens with its bare
    // stamp, joined directly to the kept text.
    EXPECT_EQ(added.find_first_not_of("0123456789"), added.find(' ')) << c.old.size();
    EXPECT_EQ(added.substr(added.find(' ')), " new\n") << c.old.size();
  }

  // No data folder: nothing written, nothing thrown.
  rig.app.state->data_dir = rig.dir / "gone";
  append_libwin_log(rig.app, "lost");
  EXPECT_FALSE(std::filesystem::exists(rig.dir / "gone"));
}

TEST(LibWinLog, AStalledMainThreadIsLoggedEveryThreeSecondsUntilTheJobRuns) {
  // With false the jobs for the main thread wait in the shell until run_pending, so the test
  // decides how long that thread stalls.
  LibWinRig rig(false);
  rig.plain_library_window();
  // The thread is declared after the rig, so it is joined before the rig it refers to is
  // destroyed, also when an ASSERT leaves the test early.
  std::jthread caller([&] { libwin_show(rig.app); });
  // The caller must be waiting on the fake clock before the clock moves. An advance made too early
  // would not count towards its wait, and the stall line would not come.
  ASSERT_TRUE(rig.clock.await_waiters(1));
  rig.clock.advance(3s);
  ASSERT_TRUE(rig.clock.await_waiters(1));
  rig.clock.advance(3s);
  ASSERT_TRUE(rig.clock.await_waiters(1));
  // 7 s lies between two multiples of 3 s, so no third stall line is due before the job runs.
  rig.clock.advance(1s);
  EXPECT_EQ(rig.shell.run_pending(), 1u);  // the main thread gets to it after 7 s
  caller.join();
  EXPECT_EQ(rig.log(), (Lines{"app: the main thread hasn't answered for 3 s (show it)",
                              "app: the main thread hasn't answered for 6 s (show it)", "app: show it",
                              "app: show it: done"}));

  // On the main thread the action runs at once, without a stall line.
  rig.shell.dispatch([&] { libwin_focus(rig.app); });
  // The job calls libwin_focus from inside the main thread's own loop. Queueing a second job and
  // waiting for it there would block the very loop that has to run it.
  rig.shell.run_pending();
  EXPECT_EQ(rig.log().size(), 6u);
  EXPECT_EQ(rig.log().back(), "app: focus it: done");

  // A job dropped unrun (the loop ended) lets its caller go at once.
  std::jthread dropped([&] { libwin_focus(rig.app); });
  // The job has to be queued before the loop ends; otherwise this would test the outright refusal,
  // which the last call covers.
  ASSERT_TRUE(test::eventually([&] { return rig.shell.pending() == 1; }));
  rig.shell.end_loop();
  // The clock has not moved, so it is the dropped job and not the watchdog that lets the caller
  // go.
  dropped.join();
  libwin_show(rig.app);  // refused outright
  EXPECT_EQ(rig.log().size(), 6u);
}

TEST(LibWinLog, TheWatchdogGivesUpAfterSixtySeconds) {
  LibWinRig rig(false);
  rig.plain_library_window();
  std::jthread caller([&] { libwin_focus(rig.app); });
  // 20 rounds of 3 s reach the 60 s limit. The extra millisecond puts every advance just past its
  // mark.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(rig.clock.await_waiters(1));
    rig.clock.advance(3s + 1ms);
  }
  // The job is still unrun, so the join returns because the caller gave up by itself.
  caller.join();
  Lines log = rig.log();
  ASSERT_EQ(log.size(), 20u);
  EXPECT_EQ(log.front(), "app: the main thread hasn't answered for 3 s (focus it)");
  EXPECT_EQ(log.back(), "app: the main thread hasn't answered for 60 s (focus it)");
  // The job may still run later; its reply then finds nobody.
  rig.shell.run_pending();
  // The late job adds its start line and its done line to the 20 stall lines.
  EXPECT_EQ(rig.log().size(), 22u);
}

TEST(LibWinState, TheFileItsDefaultsAndWhatReadsAsThem) {
  LibWinRig rig;
  EXPECT_EQ(load_libwin_state(rig.app), LibWinState{});
  auto status = libwin_status_json(rig.app);
  EXPECT_EQ(status, (nlohmann::json{{"open", false},
                                    {"state",
                                     {{"undocked", false}, {"x", nullptr}, {"y", nullptr}, {"width", nullptr},
                                      {"height", nullptr}, {"maximized", false}, {"monitor", nullptr},
                                      {"opening", false}}}}));
  rig.save(LibWinState{});
  // Compared as text, because this fixes the order of the keys and the indent, which comparing
  // parsed JSON would not show.
  EXPECT_EQ(rig.state_text(),
            "{\n  \"undocked\": false,\n  \"x\": null,\n  \"y\": null,\n  \"width\": null,\n  \"height\": null,\n"
            "  \"maximized\": false,\n  \"monitor\": null,\n  \"opening\": false\n}");

  LibWinState full{true, -1920, 40, 1190u, 728u, true, "\\\\.\\DISPLAY2 \"west\"", true};
  rig.save(full);
  EXPECT_EQ(load_libwin_state(rig.app), full);
  // The raw string shows the file's own text: every backslash and quote of the monitor's name is
  // escaped there.
  EXPECT_NE(rig.state_text().find(R"("monitor": "\\\\.\\DISPLAY2 \"west\"")"), std::string::npos);

  LibWinState undocked;
  undocked.undocked = true;
  LibWinState extremes;
  // 2147483648 does not fit an int, so the smallest int is written as a subtraction.
  extremes.x = -2147483647 - 1;
  extremes.width = 4294967295u;
  // Unknown keys, a null and surrounding blanks are accepted. A wrong type, a number outside the
  // field's range, a key given twice (even inside an unknown object) or trailing text discards the
  // whole file, so that not even a valid "undocked" survives.
  const std::pair<const char*, LibWinState> files[] = {
      {R"({"undocked": true})", undocked},
      {R"( {"undocked": true, "extra": {"any": [1, 2]}, "x": null} )", undocked},
      {R"({"x": -2147483648, "width": 4294967295})", extremes},
      {R"({"undocked": true, "x": 12.5})", {}},
      {R"({"undocked": true, "width": -1})", {}},
      {R"({"undocked": true, "x": 2147483648})", {}},
      {R"({"undocked": true, "undocked": true})", {}},
      {R"({"undocked": true, "q": 1, "q": 2})", {}},
      {R"({"undocked": true, "extra": {"a": 1, "a": 2}})", {}},
      {R"({"undocked": true} x)", {}},
      {R"({"undocked": "true"})", {}},
      {R"({"undocked": true, "monitor": 3})", {}},
      {"not json", {}},
  };
  for (const auto& [text, want] : files) {
    rig.dir.write(kLibWinStateFile, text);
    EXPECT_EQ(load_libwin_state(rig.app), want) << text;
  }
}

TEST(LibWinState, PlacementKeepsASavedRectangleThatShowsElseCentresOnTheMainWindowsMonitor) {
  LibWinRig rig;
  // On a work area of 1920 x 1040 this is 0.62 of the width (1190.4, cut to 1190) and 0.70 of the
  // height (728). The rest is halved for the position: (1920 - 1190) / 2 = 365 and (1040 - 728) /
  // 2 = 156.
  const LibWinRect centred{365, 156, 1190, 728};
  struct Case {
    // The strip cases turn on the work area's corner at 1920, 1040. From 1800, 1010 exactly 120 x
    // 30 of the window shows, which is enough; one pixel further right or down leaves 119 or 29,
    // and the saved rectangle is given up.
    const char* what;
    LibWinState state;
    LibWinRect want;
  } cases[] = {
      {"a visible rectangle", test::placed(100, 100, 800, 600), {100, 100, 800, 600}},
      {"299 wide", test::placed(100, 100, 299, 600), centred},
      {"199 high", test::placed(100, 100, 800, 199), centred},
      {"a strip overlapping 120 x 30", test::placed(1800, 1010, 400, 300), {1800, 1010, 400, 300}},
      {"119 across", test::placed(1801, 1010, 400, 300), centred},
      {"29 down", test::placed(1800, 1011, 400, 300), centred},
      {"on the panel below the work area", test::placed(100, 1045, 800, 300), centred},
      {"nothing saved", LibWinState{}, centred},
  };
  for (const auto& c : cases) EXPECT_EQ(libwin_placement(rig.app, c.state), c.want) << c.what;

  // The main window's monitor wins over the primary one; 1400 x 0.70 is just below 980.
  rig.shell.set_monitors({monitor("Studio", 0, 0, 1920, 1080, 1040, true), monitor("Side", 1920, 0, 2000, 1400, 1400)});
  auto main = rig.main_window();
  // x = 2000 puts the main window on "Side", which starts at 1920. There the width is 1240, so x =
  // 1920 + (2000 - 1240) / 2 = 2300, and y = (1400 - 979) / 2 = 210, rounded down.
  main->set_position({2000, 100});
  EXPECT_EQ(libwin_placement(rig.app, LibWinState{}), (LibWinRect{2300, 210, 1240, 979}));
  // A main window that can't say where it is has no monitor to offer, so the primary one decides.
  main->fail_questions(true);
  EXPECT_EQ(libwin_placement(rig.app, LibWinState{}), centred);

  // No monitor listed never keeps the saved rectangle; with neither a main
  // window's monitor nor a primary one the window goes to 80, 80.
  rig.shell.set_monitors({});
  EXPECT_EQ(libwin_placement(rig.app, test::placed(100, 100, 800, 600)), (LibWinRect{80, 80, 1200, 760}));
  rig.shell.set_monitors({monitor(nullptr, 0, 0, 1920, 1080, 1040)});
  main->fail_questions(false);
  // The listed monitor is not primary and the main window now lies outside it, so neither source
  // gives a monitor.
  main->set_position({5000, 5000});
  EXPECT_EQ(libwin_placement(rig.app, LibWinState{}), (LibWinRect{80, 80, 1200, 760}));
}

TEST(LibWinActions, ShowRestoredShowsFocusesAndMaximisesAsSaved) {
  struct Case {
    bool saved_maximized;
    bool already_maximized;
    bool minimized;
    Lines log;
    // What the fake window was really asked to do, as against the log: an already maximised window
    // gets the two maximise lines but no "maximize" operation.
    std::vector<std::string> operations;
  } cases[] = {
      {false, false, false, {"app: show it", "app: show it: done", "app: focus it", "app: focus it: done"}, {"show", "focus"}},
      {true, false, true,
       {"app: show it", "app: show it: done", "app: focus it", "app: focus it: done", "app: maximise it",
        "app: maximise it: done"},
       {"minimize", "unminimize", "show", "focus", "maximize"}},
      // Already maximised: the two lines, without a second maximise.
      {true, true, false,
       {"app: show it", "app: show it: done", "app: focus it", "app: focus it: done", "app: maximise it",
        "app: maximise it: done"},
       {"show", "focus"}},
  };
  for (const auto& c : cases) {
    LibWinRig rig;
    LibWinState s;
    s.maximized = c.saved_maximized;
    rig.save(s);
    auto w = rig.plain_library_window();
    // This call is recorded too, which is why that row's expected operations begin with
    // "minimize"; set_maximized below changes the state without leaving a record.
    if (c.minimized) w->minimize();
    if (c.already_maximized) w->set_maximized(true);
    auto status = libwin_show_restored(rig.app);
    EXPECT_TRUE(rig.runtime.shown);
    EXPECT_EQ(status["open"], true);
    EXPECT_EQ(rig.log(), c.log);
    EXPECT_EQ(w->operations(), c.operations);
    auto st = w->state();
    EXPECT_TRUE(st.visible && st.focused && !st.minimized);
    EXPECT_EQ(st.maximized, c.saved_maximized);
  }
  // Without a window: nothing shown or written, and the status says so.
  LibWinRig rig;
  EXPECT_EQ(libwin_show_restored(rig.app)["open"], false);
  // The flag goes up even without a window. It is the same flag that keeps show_library_unasked
  // from acting.
  EXPECT_TRUE(rig.runtime.shown);
  EXPECT_TRUE(rig.log().empty());
}

TEST(LibWinActions, AWindowThePageNeverAskedForIsShownEightSecondsLater) {
  struct Case {
    const char* what;
    bool page_asks;
    bool window_closes;
    bool shown;
  } cases[] = {
      {"the page never asks", false, false, true},
      {"the page asks within 8 s", true, false, false},
      {"the window is closed within 8 s", false, true, false},
  };
  for (const auto& c : cases) {
    LibWinRig rig;
    auto w = rig.plain_library_window();
    // Hidden first, so that a visible window at the end proves the fallback showed it.
    w->hide();
    std::jthread fallback([&] { show_library_unasked(rig.app); });
    ASSERT_TRUE(rig.clock.await_waiters(1));
    // 7 s leaves the fallback still waiting, so the page's request or the closing takes effect
    // before it looks.
    rig.clock.advance(7s);
    if (c.page_asks) rig.runtime.shown = true;
    if (c.window_closes) w->destroy();
    rig.clock.advance(1s);
    fallback.join();
    Lines log = rig.log();
    if (c.shown) {
      // Stops the test before front() and back() are called on an empty list.
      ASSERT_FALSE(log.empty()) << c.what;
      EXPECT_EQ(log.front(), "app: the page didn't ask for the window: showing it") << c.what;
      EXPECT_EQ(log.back(), "app: focus it: done") << c.what;
      EXPECT_TRUE(w->state().visible) << c.what;
    } else {
      EXPECT_TRUE(log.empty()) << c.what;
    }
  }
}

TEST(LibWinStateLoop, APassWritesTheNewestMovesOnce) {
  LibWinRig rig;
  auto w = rig.plain_library_window();
  LibWinState moved;
  moved.x = 10;
  {
    // The block gives the lock back before the pass, which takes the pending state on this same
    // thread.
    std::lock_guard lock(rig.runtime.pending_mu);
    rig.runtime.pending = moved;
  }
  libwin_state_pass(rig.app);
  EXPECT_EQ(load_libwin_state(rig.app), moved);
  EXPECT_FALSE(rig.runtime.pending.has_value());
  // With the file gone, a second write would show as a new file.
  std::filesystem::remove(rig.dir / kLibWinStateFile);
  libwin_state_pass(rig.app);  // nothing pending: nothing written
  EXPECT_FALSE(std::filesystem::exists(rig.dir / kLibWinStateFile));
  EXPECT_TRUE(rig.log().empty());

  // The thread itself passes every 2 s of its clock.
  w->destroy();
  // The detached thread may outlast the test, so it holds its own copy of the handle; a reference
  // to rig.app would dangle.
  std::thread([app = rig.app] { libwin_state_thread(app); }).detach();
  ASSERT_TRUE(rig.clock.await_waiters(1));
  {
    std::lock_guard lock(rig.runtime.pending_mu);
    rig.runtime.pending = moved;
  }
  rig.clock.advance(1s);
  // The thread is still in its wait after 1 s, so the missing file below means "not due yet"
  // rather than "not finished".
  ASSERT_TRUE(rig.clock.await_waiters(1));
  EXPECT_FALSE(std::filesystem::exists(rig.dir / kLibWinStateFile));
  rig.clock.advance(1s);
  // The write happens on the other thread, some time after the clock has moved, so the test has to
  // poll for it.
  EXPECT_TRUE(test::eventually([&] { return std::filesystem::exists(rig.dir / kLibWinStateFile); }));
}

TEST(LibWinStateLoop, AWindowOffEveryWorkAreaIsBroughtBackCentred) {
  // The flags default to false, so a row that stops after the position describes an ordinary
  // window that is left alone.
  struct Case {
    const char* what;
    os::PhysicalPosition at;
    uint32_t title_bar = 0;
    bool minimized = false;
    bool maximized = false;
    bool no_monitors = false;
    bool questions_fail = false;
    bool brought_back = false;
  } cases[] = {
      {"far off", {5000, 5000}, 0, false, false, false, false, true},
      {"overlapping 120 x 30", {1800, 1010}},
      {"119 across", {1801, 1010}, 0, false, false, false, false, true},
      {"29 down", {1800, 1011}, 0, false, false, false, false, true},
      {"on the panel only", {100, 1045}, 0, false, false, false, false, true},
      {"minimised", {5000, 5000}, 0, true},
      {"maximised", {5000, 5000}, 0, false, true},
      {"no monitors listed", {5000, 5000}, 0, false, false, true},
      {"questions failing", {5000, 5000}, 0, false, false, false, true},
  };
  for (const auto& c : cases) {
    LibWinRig rig;
    if (c.no_monitors) rig.shell.set_monitors({});
    auto w = rig.plain_library_window(c.at.x, c.at.y);
    if (c.minimized) w->set_minimized(true);
    if (c.maximized) w->set_maximized(true);
    if (c.questions_fail) w->fail_questions(true);
    libwin_state_pass(rig.app);
    if (!c.brought_back) {
      EXPECT_TRUE(rig.log().empty()) << c.what;
      // The window must answer again before its position can be read back.
      w->fail_questions(false);
      EXPECT_EQ(*w->outer_position(), c.at) << c.what;
      continue;
    }
    Lines log = rig.log();
    // The line about the screens, then a start and a done line for showing and for focusing.
    ASSERT_EQ(log.size(), 5u) << c.what;
    EXPECT_EQ(log[0], "app: off every screen at " + std::to_string(c.at.x) + "," + std::to_string(c.at.y) +
                          ": brought back");
    // The window is given the centred rectangle before it is shown and focused, so it appears in
    // its new place.
    EXPECT_EQ(w->operations(), (std::vector<std::string>{"position 365,156", "size 1190x728", "show", "focus"}));
  }

  // A window less than 30 high can never show 30 down: brought back wherever it is.
  LibWinRig rig;
  auto w = rig.plain_library_window(100, 100);
  // The position is well inside the work area, so the height of 20 alone makes the window count as
  // off screen.
  w->set_size({800, 20});
  libwin_state_pass(rig.app);
  EXPECT_EQ(rig.log().front(), "app: off every screen at 100,100: brought back");
  EXPECT_EQ(w->state().inner, (os::PhysicalSize{1190, 728}));
}

}  // namespace
}  // namespace vt::app
