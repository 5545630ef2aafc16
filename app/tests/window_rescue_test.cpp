// The rescue of a main window a change of the monitors left out of reach.
#include <gtest/gtest.h>

#include <thread>

#include "app/desktop/window_rescue.h"
#include "libwin_rig.h"

namespace vt::app::test {
namespace {

struct RescueRig : LibWinRig {
  std::shared_ptr<os::FakeWindow> main = plain_library_window();  // any window will do
  WindowRescue rescue{shell, main};
  RescueRig() { main->user_resizes({800, 600}); }
  bool centred() { return main->state().position == os::PhysicalPosition{560, 220}; }  // on 1920 x 1040
};

TEST(WindowRescue, AWindowOffEveryMonitorIsCentredAboutAfterStart) {
  RescueRig rig;
  rig.main->user_moves({-3000, 0});
  std::thread([&shell = rig.shell, main = rig.main, &clock = rig.clock] { window_rescue_watch(shell, main, clock); })
      .detach();
  ASSERT_TRUE(rig.clock.await_waiters(1));
  rig.clock.advance(std::chrono::milliseconds(699));
  EXPECT_EQ(rig.main->state().position, (os::PhysicalPosition{-3000, 0}));
  rig.clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(eventually([&] { return rig.centred(); }));
  EXPECT_EQ(rig.main->state().inner, (os::PhysicalSize{800, 600})) << "centring keeps the size";
}

TEST(WindowRescue, TheTitleStripMustOverlapAWorkAreaBy120By30) {
  // The work area is 1920 x 1040 from (0, 0).
  const std::pair<os::PhysicalPosition, bool> cases[] = {
      {{1800, 500}, false},   // 120 across
      {{1801, 500}, true},    // 119 across
      {{100, 1010}, false},   // 30 down
      {{100, 1011}, true},    // 29 down
      {{100, -11}, true},     // the strip above the top: 29 of its 40 down
  };
  for (auto [at, moved] : cases) {
    RescueRig rig;
    rig.main->user_moves(at);
    ASSERT_TRUE(rig.rescue.pass());
    EXPECT_EQ(rig.centred(), moved) << at.x << "," << at.y;
  }
  RescueRig low;
  low.main->user_resizes({800, 29});
  low.main->user_moves({100, 100});
  low.rescue.pass();
  EXPECT_NE(low.main->state().position, (os::PhysicalPosition{100, 100})) << "too low a window is never reachable";
}

TEST(WindowRescue, OnlyAChangeOfTheLayoutIsLookedAt) {
  RescueRig rig;
  auto a = monitor("A", 0, 0, 1920, 1080, 1040, true), b = monitor("B", 1920, 0, 1920, 1080, 1040);
  rig.shell.set_monitors({a, b});
  ASSERT_TRUE(rig.rescue.pass());
  // Off-screen by hand, monitors unchanged: left alone, the work area and the scale included.
  rig.main->user_moves({-3000, 0});
  auto a_moved_panel = monitor("A", 0, 0, 1920, 1080, 1000, true, 2.0);
  rig.shell.set_monitors({a_moved_panel, b});
  ASSERT_TRUE(rig.rescue.pass());
  EXPECT_EQ(rig.main->state().position, (os::PhysicalPosition{-3000, 0}));
  // Swapped in the list: a change.
  rig.shell.set_monitors({b, a});
  ASSERT_TRUE(rig.rescue.pass());
  EXPECT_NE(rig.main->state().position, (os::PhysicalPosition{-3000, 0}));
  // Changed while maximised: not looked at again until the next change.
  rig.main->user_moves({-3000, 0});
  rig.main->set_maximized(true);
  rig.shell.set_monitors({a});
  ASSERT_TRUE(rig.rescue.pass());
  rig.main->set_maximized(false);
  ASSERT_TRUE(rig.rescue.pass());
  EXPECT_EQ(rig.main->state().position, (os::PhysicalPosition{-3000, 0}));
  // A listing that fails ends the watcher.
  rig.shell.fail_monitors(true);
  EXPECT_FALSE(rig.rescue.pass());
}

}  // namespace
}  // namespace vt::app::test
