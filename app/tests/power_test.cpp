// Keep-awake on a clock the test moves, and what a suspend or resume does.
#include <gtest/gtest.h>

#include <thread>

#include "app/power.h"
#include "libwin_rig.h"
#include "os/power.h"

namespace vt::app::test {
namespace {

using J = nlohmann::json;
using namespace std::chrono_literals;

// Puts the keep-awake state on the test's clock and gives it a wake signal of its own. The
// constructor doesn't start the thread, so a test can look at the state at rest first.
struct PowerRig : LibWinRig {
  PowerState& power = app.state->power;
  std::shared_ptr<NotifyOne> wake = std::make_shared<NotifyOne>();

  PowerRig() {
    os::record_execution_states();
    power.clock = &clock;
    power.wake.set(wake);
  }
  // The recorded list belongs to the process and may hold entries of earlier tests, so recorded()
  // skips as many as there were here. This initialiser runs before the constructor's body.
  size_t recorded_before = os::recorded_execution_states().size();
  std::vector<uint32_t> recorded() const {
    auto all = os::recorded_execution_states();
    return {all.begin() + long(recorded_before), all.end()};
  }
  void start_thread() {
    std::thread([app = app, wake = wake] { keep_awake_thread(app, wake); }).detach();
  }
  // Lets the thread finish what it was woken for and wait again.
  void settle() { ASSERT_TRUE(clock.await_waiters(1)); }
};

TEST(KeepAwake, TheDecision) {
  const os::WaitClock::time_point t0{std::chrono::hours(1)};
  struct Case {
    bool pref, active;
    std::optional<os::WaitClock::time_point> last;
    os::WaitClock::time_point now;
    bool keep;
  };
  // The minute is exclusive: 59999 ms after the last activity still keeps the machine awake, 60 s
  // doesn't. A preference that is off wins over playback, and playback going on needs no stamp.
  const Case cases[] = {
      {false, true, t0, t0, false},
      {true, true, std::nullopt, t0, true},
      {true, false, std::nullopt, t0, false},
      {true, false, t0, t0 + 59999ms, true},
      {true, false, t0, t0 + 60s, false},
      {true, false, t0 + 1s, t0, true},  // a stamp ahead of now counts as recent
  };
  for (const Case& c : cases)
    EXPECT_EQ(keep_awake_wanted(c.pref, c.active, c.last, c.now), c.keep)
        << c.pref << c.active << c.last.has_value() << (c.now - t0).count();
}

TEST(KeepAwake, PlaybackHoldsTheMachineAwakeUntilAMinuteAfterIt) {
  PowerRig rig;
  EXPECT_EQ(rig.route("GET", "/__desktop/power"),
            J::parse(R"({"active":false,"keepingAwake":false,"lastResume":0,"lastSuspend":0,"resumes":0,"suspends":0})"));
  rig.start_thread();
  rig.settle();
  rig.route("POST", "/__desktop/playback", R"({"recording":false,"decksPlaying":2})");
  ASSERT_TRUE(eventually([&] { return rig.recorded().size() == 1; }));
  EXPECT_EQ(rig.recorded(), (std::vector<uint32_t>{0x80000003}));
  EXPECT_EQ(rig.route("GET", "/__desktop/power")["keepingAwake"], true);
  // A second report wakes it again, with nothing to change.
  rig.settle();
  rig.route("POST", "/__desktop/playback", R"({"recording":true,"decksPlaying":0})");
  // Waits until the thread is back waiting on the clock, so that moving the clock doesn't overtake
  // it.
  rig.settle();
  rig.clock.advance(30s);
  rig.route("POST", "/__desktop/playback", R"({"recording":false,"decksPlaying":0})");
  // Held through the evaluations up to a minute after the last activity (at
  // 0 s), released at the first one from then on.
  for (int i = 0; i < 5; ++i) {
    // The clock stands at 30 s before the loop, and five steps of 5 s bring it to 55 s, still
    // inside the minute. The step after the loop makes it 60 s and brings the release.
    rig.settle();
    rig.clock.advance(5s);
  }
  rig.settle();
  // Still 1 although reports and evaluations followed: a state that stays the same isn't recorded
  // again.
  EXPECT_EQ(rig.recorded().size(), 1u);
  rig.clock.advance(5s);
  ASSERT_TRUE(eventually([&] { return rig.recorded().size() == 2; }));
  EXPECT_EQ(rig.recorded().back(), 0x80000000u);
  EXPECT_EQ(rig.route("GET", "/__desktop/power")["keepingAwake"], false);
}

TEST(KeepAwake, TurningThePreferenceOffReleasesAtOnce) {
  PowerRig rig;
  rig.start_thread();
  rig.settle();
  rig.route("POST", "/__desktop/playback", R"({"recording":false,"decksPlaying":1})");
  ASSERT_TRUE(eventually([&] { return rig.recorded().size() == 1; }));
  rig.settle();
  rig.route("POST", "/__desktop/prefs", R"({"keepAwake":false})");
  // The clock isn't moved and a deck was last reported as playing, so the release comes from the
  // preference alone, without the minute's delay.
  ASSERT_TRUE(eventually([&] { return rig.recorded().size() == 2; }));
  EXPECT_EQ(rig.recorded().back(), 0x80000000u);
}

TEST(PowerEvents, SuspendAndResumeAreCountedAndToldToThePage) {
  PowerRig rig;
  auto main = rig.main_window();
  // The signal is shared by the process, so the test compares with this starting count instead of
  // with 0.
  uint64_t probes = net_check_now().notifications();
  on_power_event(rig.app, true);
  EXPECT_EQ(rig.power.suspends.load(), 1u);
  EXPECT_GT(rig.power.last_suspend_ms.load(), 0);
  EXPECT_EQ(net_check_now().notifications(), probes) << "a suspend leaves the probe alone";
  on_power_event(rig.app, false);
  EXPECT_EQ(rig.power.resumes.load(), 1u);
  EXPECT_GT(rig.power.last_resume_ms.load(), 0);
  EXPECT_EQ(net_check_now().notifications(), probes + 1);
  EXPECT_EQ(main->posted(),
            (std::vector<std::string>{R"({"vantzPower":{"type":"suspend"}})", R"({"vantzPower":{"type":"resume"}})"}));
  {
    // The flag is read under its lock, and the block ends here so that the lock is released before
    // the next request to the program.
    std::lock_guard lock(rig.app.state->midi->rescan_lock);
    EXPECT_TRUE(rig.app.state->midi->rescanRequested);
  }
  J status = rig.route("GET", "/__desktop/power");
  EXPECT_EQ(status["resumes"], 1);
  EXPECT_EQ(status["lastSuspend"], rig.power.last_suspend_ms.load());

  // Without a main window the counts still change.
  main->destroy();
  on_power_event(rig.app, false);
  EXPECT_EQ(rig.power.resumes.load(), 2u);
}

}  // namespace
}  // namespace vt::app::test
