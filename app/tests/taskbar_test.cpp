// The taskbar thread's ticks against the recorded taskbar layer.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "app/desktop/taskbar.h"
#include "libwin_rig.h"
#include "os/taskbar.h"
#include "vt-library/scan_state.h"

namespace vt::app::test {
namespace {

using namespace std::chrono_literals;
using Kind = os::TaskbarCall::Kind;

// Runs a ticker by hand on a fake clock, with notification targets that write into the rig. Ticks
// queue their taskbar calls as jobs on the shell, and nothing is recorded until calls() runs them.
struct TaskbarRig : LibWinRig {
  TaskbarRig() : LibWinRig(false) {  // the test runs the loop's jobs
    // The record is what these tests read: no dock of the machine's session hears them.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vt-no-bus", 1);
    targets.notifications_on = [] { return true; };
    // Read at each call, so a test can change the focus after the rig is built.
    targets.main_window_focused = [this]() -> std::optional<bool> { return focused; };
    targets.show = [this](const std::string& title, const std::string& body) {
      notices.push_back(title + ": " + body);
      return true;
    };
    main = main_window();
    // The record is shared by the whole process and may hold calls of earlier tests; this count
    // marks where the rig's own begin.
    before = os::taskbar_record().size();
    // Built last, once the targets are filled in and the main window exists.
    ticker.emplace(app, targets, clock);
  }
  // The calls since the rig was made, after the queued jobs ran.
  std::vector<os::TaskbarCall> calls() {
    // The list returned is everything since the rig was made, not just the news, so tests index it
    // or compare its length.
    shell.run_pending();
    auto all = os::taskbar_record();
    return {all.begin() + long(before), all.end()};
  }
  library::ScanState& scan() { return app.state->library->scan_state(); }
  void phase(library::ScanPhase p) { scan().phase = uint8_t(p); }
  // The clock moves before the tick, so the tick already sees the new time and no test really
  // waits.
  void tick(std::chrono::milliseconds after = 1000ms) {
    clock.advance(after);
    ticker->tick();
  }

  RelayTargets targets;
  bool focused = false;
  std::vector<std::string> notices;
  std::shared_ptr<os::FakeWindow> main;
  size_t before = 0;
  std::optional<TaskbarTicker> ticker;
};

TEST(Taskbar, TheBadgeIcon) {
  auto image = recording_overlay_image();
  // 40 bytes before the pixels and 16 x 16 x 4 = 1024 of pixels leave 64 bytes after them.
  ASSERT_EQ(image.size(), 1128u);
  auto pixel = [&](int x, int y) {  // rows stored bottom first
    // For (7, 1) this is (14 x 16 + 7) x 4 + 40 = 964, in the second row from the end.
    size_t at = 40 + size_t((15 - y) * 16 + x) * 4;
    return std::vector<uint8_t>(image.begin() + long(at), image.begin() + long(at) + 4);
  };
  EXPECT_EQ(pixel(7, 7), (std::vector<uint8_t>{42, 42, 224, 255}));
  EXPECT_EQ(pixel(7, 1), (std::vector<uint8_t>{255, 255, 255, 255}));  // the rim
  for (auto [x, y] : {std::pair{0, 0}, {15, 0}, {0, 15}, {15, 15}}) EXPECT_EQ(pixel(x, y), (std::vector<uint8_t>(4, 0)));
  // As little-endian 32-bit values these are 40, 16 and 32; the 40 is also the offset where the
  // pixels start.
  EXPECT_EQ(std::vector<uint8_t>(image.begin(), image.begin() + 12),
            (std::vector<uint8_t>{40, 0, 0, 0, 16, 0, 0, 0, 32, 0, 0, 0}));
}

TEST(Taskbar, RecordingShowsTheBadgeAndAScanTheProgress) {
  TaskbarRig rig;
  for (int i = 0; i < 3; ++i) rig.tick();
  EXPECT_TRUE(rig.calls().empty()) << "an idle program makes no taskbar call";

  rig.app.state->playback.set(PlaybackSnapshot{true, 0});
  rig.tick();
  auto calls = rig.calls();
  // The first change sends both parts, the badge and then the progress state, although no scan is
  // running.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].kind, Kind::overlay);
  EXPECT_EQ(calls[0].description, "Recording");
  ASSERT_TRUE(calls[0].icon);
  EXPECT_EQ(*calls[0].icon, recording_overlay_image());
  EXPECT_EQ(calls[1].state, os::kTaskbarNoProgress);
  // No tick follows yet, so the badge's removal goes out together with the first progress of the
  // scan, as the third call overall.
  rig.app.state->playback.set(PlaybackSnapshot{false, 0});

  // Listing, nothing processed: a moving bar; then processed of found, full at most; paused.
  rig.phase(library::ScanPhase::Listing);
  rig.tick();
  EXPECT_EQ(rig.calls().back().state, os::kTaskbarIndeterminate);
  EXPECT_FALSE(rig.calls()[2].icon) << "the badge is removed";
  rig.phase(library::ScanPhase::Reading);
  rig.scan().files_found = 10;
  rig.scan().processed = 12;
  rig.tick();
  calls = rig.calls();
  // A state with a value takes two calls, first the state and then the numbers, so the state is
  // last but one. 12 processed of 10 found is shown as 10 of 10.
  EXPECT_EQ(calls[calls.size() - 2].state, os::kTaskbarNormal);
  EXPECT_EQ(std::make_pair(calls.back().completed, calls.back().total), std::make_pair(uint64_t(10), uint64_t(10)));
  size_t count = calls.size();
  rig.tick();
  EXPECT_EQ(rig.calls().size(), count) << "no change, no call";
  rig.phase(library::ScanPhase::Paused);
  rig.tick();
  calls = rig.calls();
  EXPECT_EQ(calls[calls.size() - 2].state, os::kTaskbarPaused);
}

TEST(Taskbar, OnlyALongFinishedScanIsAnnounced) {
  struct Case {
    const char* name;
    std::chrono::milliseconds took;
    library::ScanPhase end;
    bool focused;
    bool announced;
  };
  // The limit is strict: exactly 20 s stays silent. The time is measured between the tick that
  // first sees the scan reading and the one that sees it ended, so the second before the first
  // tick doesn't count.
  const Case cases[] = {
      {"20.5 s, done", 20500ms, library::ScanPhase::Done, false, true},
      {"exactly 20 s", 20000ms, library::ScanPhase::Done, false, false},
      {"15 s", 15000ms, library::ScanPhase::Done, false, false},
      {"cancelled", 30000ms, library::ScanPhase::Cancelled, false, false},
      {"main focused", 30000ms, library::ScanPhase::Done, true, false},
  };
  for (const Case& c : cases) {
    // A new rig per case keeps one scan's start time and notices out of the next.
    TaskbarRig rig;
    rig.focused = c.focused;
    rig.phase(library::ScanPhase::Reading);
    rig.tick();
    rig.scan().added = 7;
    rig.scan().updated = 2;
    rig.phase(c.end);
    rig.tick(c.took);
    EXPECT_EQ(rig.notices, c.announced ? std::vector<std::string>{"Music library ready: Scanning finished: 7 songs added, 2 updated."}
                                       : std::vector<std::string>{})
        << c.name;
  }
}

TEST(Taskbar, AFailingListShowsNothingAndAChangeWithoutAMainWindowIsStillStored) {
  TaskbarRig rig;
  os::fail_taskbar_list(true);
  rig.app.state->playback.set(PlaybackSnapshot{true, 0});
  rig.tick();
  EXPECT_TRUE(rig.calls().empty());
  // Switched back before the window goes, so the second half tests the missing window alone and
  // later tests find the list working.
  os::fail_taskbar_list(false);
  rig.main->destroy();
  rig.app.state->playback.set(PlaybackSnapshot{false, 0});
  rig.tick();
  EXPECT_TRUE(rig.calls().empty());
  // The shown values are guarded by this mutex; it is taken only after the tick has stored them.
  std::lock_guard lock(rig.app.state->taskbar.mu);
  EXPECT_FALSE(rig.app.state->taskbar.shown.recording);
}

}  // namespace
}  // namespace vt::app::test
