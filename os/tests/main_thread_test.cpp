// Jobs handed to a shell's loop and their replies, on a clock moved by hand.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "os/loop_queue.h"
#include "os/main_thread.h"
#include "os/shell_fake.h"
#include "os/simulated_monitors.h"
#include "os/wait_clock.h"

using namespace vt::os;
using namespace std::chrono_literals;

// The three blocks share only the hand-moved clock. Each makes its own channel and counts its 3 s
// limit from the clock's present time, so no block can use up another's time.
TEST(MainThread, ReplyTellsAnsweredDroppedOrLate) {
  ManualClock clock;
  {
    auto [sender, receiver] = make_reply_channel();
    auto later = sender;  // copies share the channel
    sender.send();
    EXPECT_EQ(receiver.wait_until(clock, clock.now() + 3s), ReplyOutcome::answered);
  }
  {
    // Dropped unrun: the waiter learns it at once, without the clock moving.
    LoopQueue loop;
    auto [sender, receiver] = make_reply_channel();
    // The sender moves into the job, so the queue ends up holding the only one. A copy kept here
    // would outlive the dropped job, and the channel would not count as closed.
    ASSERT_TRUE(loop.post([sender = std::move(sender)] { sender.send(); }));
    loop.end();
    EXPECT_EQ(receiver.wait_until(clock, clock.now() + 3s), ReplyOutcome::closed);
    EXPECT_FALSE(loop.post([] {}));
  }
  {
    auto [sender, receiver] = make_reply_channel();
    auto start = clock.now();
    // The wait blocks, so it runs on a second thread while this one moves the clock. Taking start
    // beforehand fixes the deadline at start + 3s, however late that thread begins.
    auto waited = std::async(std::launch::async, [&, r = receiver] { return r.wait_until(clock, start + 3s); });
    ASSERT_TRUE(clock.await_waiters(1));
    clock.advance(2s);
    // Two of the three seconds have passed, so the waiter must be back on the clock before the
    // last one is added. 2s + 1s then lands exactly on the deadline, which counts as timed out.
    ASSERT_TRUE(clock.await_waiters(1));
    clock.advance(1s);
    EXPECT_EQ(waited.get(), ReplyOutcome::timed_out);
  }
}

TEST(MainThread, LoopRunsInPostingOrderAndAnswersQuestions) {
  auto loop = std::make_shared<LoopQueue>();
  std::thread runner([loop] {
    // Binding comes before the first job, so that a run_or_post made inside a job finds itself on
    // the loop's own thread.
    loop->bind_to_this_thread();
    while (loop->run_next()) {
    }
  });
  std::vector<int> order;
  std::promise<void> done;
  ASSERT_TRUE(loop->post([&] { order.push_back(1); }));
  // Were the inner job queued instead of run in place, the order would come out as 1, 3, 2.
  ASSERT_TRUE(loop->post([&] {
    // Handed over on the loop itself, a job runs at once.
    ASSERT_TRUE(loop->run_or_post([&] { order.push_back(2); }));
    order.push_back(3);
  }));
  // Posted last, this job runs after the others, so once the future is ready their writes to order
  // are finished and visible to this thread.
  ASSERT_TRUE(loop->post([&] { done.set_value(); }));
  done.get_future().wait();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  auto answer = loop->ask<std::thread::id>([] { return std::this_thread::get_id(); });
  ASSERT_TRUE(answer.ok());
  EXPECT_NE(*answer, std::this_thread::get_id());
  // The end must come before the join: the runner leaves its while loop only when run_next returns
  // false, and a join made first would wait for that forever.
  loop->end();
  runner.join();
  // With no thread left to run the question, ask has to return an error at once instead of waiting
  // for an answer.
  auto late = loop->ask<int>([] { return 1; });
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error_text(), kLoopEndedError);
}

TEST(SimulatedMonitors, TableFromJsonAndTheMonitorUnderAWindow) {
  auto table = simulated_monitors_from_json(
      R"({"monitors":[{"name":"Left","x":0,"y":0,"width":1920,"height":1080,"workHeight":1040,"primary":true},
                      {"x":1920,"y":-200,"width":2560,"height":1440,"scale":1.5}]})");
  ASSERT_TRUE(table.ok()) << table.error_text();
  ASSERT_EQ(table->size(), 2u);
  // The left monitor gives only workHeight, so its work width falls back to the full 1920. The
  // right one gives no work area, and its work position is its own position.
  EXPECT_EQ((*table)[0].work_size, (PhysicalSize{1920, 1040}));
  EXPECT_EQ((*table)[1].work_position, (PhysicalPosition{1920, -200}));
  EXPECT_FALSE((*table)[1].name.has_value());
  EXPECT_EQ((*table)[1].scale, 1.5);
  // Refused in turn: missing sides, a negative width, an x above the 32-bit signed maximum of
  // 2147483647, and an array where the outer object belongs.
  for (const char* bad : {R"({"monitors":[{"x":0}]})", R"({"monitors":[{"x":0,"y":0,"width":-1,"height":1}]})",
                          R"({"monitors":[{"x":3000000000,"y":0,"width":1,"height":1}]})", "[]"})
    EXPECT_FALSE(simulated_monitors_from_json(bad).ok()) << bad;

  // The monitor holding the larger part of the window wins. At x 1700 an 800 wide window has 220
  // pixels left of the edge at 1920 and 580 beyond it; at 1500 it is 420 against 380.
  struct Case {
    PhysicalPosition at;
    PhysicalSize size;
    bool found;
    std::optional<std::string> name;
  } cases[] = {
      {{100, 100}, {800, 600}, true, "Left"},
      {{1700, 0}, {800, 600}, true, std::nullopt},  // more of it on the unnamed right one
      {{1500, 0}, {800, 600}, true, "Left"},
      {{-5000, -5000}, {800, 600}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto m = monitor_under(*table, c.at, c.size);
    // Whether a monitor was found is checked apart from its name, since the right monitor is a
    // match whose name is empty.
    ASSERT_EQ(m.has_value(), c.found) << c.at.x;
    if (m) {
      EXPECT_EQ(m->name, c.name) << c.at.x;
    }
  }
}

TEST(FakeShell, WindowsAreBuiltOnTheScaleOfTheirMonitorAndDrivenByTheTest) {
  FakeShell shell;
  Monitor hi;
  hi.name = "HiDPI";
  hi.size = hi.work_size = {2400, 1600};
  hi.scale = 1.5;
  shell.set_monitors({hi});
  // Options are in logical units and the window answers in physical ones: at scale 1.5, 100,50
  // becomes 150,75 and 800x500 becomes 1200x750.
  WindowOptions o;
  o.label = "w";
  o.width = 800;
  o.height = 500;
  o.x = 100;
  o.y = 50;
  ASSERT_TRUE(shell.build_window(o).ok());
  // A label can be used by one live window, so the same options are refused the second time.
  EXPECT_FALSE(shell.build_window(o).ok());
  auto w = shell.fake_window("w");
  EXPECT_EQ(*w->outer_position(), (PhysicalPosition{150, 75}));
  EXPECT_EQ(*w->inner_size(), (PhysicalSize{1200, 750}));
  std::vector<WindowEventKind> events;
  // The returned bool matters for close_requested, where true keeps the window open. For the other
  // kinds the hook returns false.
  w->set_event_hook([&](const WindowEvent& e) {
    events.push_back(e.kind);
    return e.kind == WindowEventKind::close_requested;
  });
  w->set_position({10, 20});
  w->set_size({640, 480});
  w->set_title_bar(30);
  // The title bar counts in the outer size only: 480 + 30 gives 510, and the width stays 640.
  EXPECT_EQ(*w->outer_size(), (PhysicalSize{640, 510}));
  EXPECT_EQ((*w->current_monitor())->name, "HiDPI");
  EXPECT_TRUE(w->close_box());  // held open by its hook
  w->fail_questions(true);
  EXPECT_FALSE(w->is_minimized().ok());
  // Destroying does not ask the hook: the events below show no second close_requested. The shell
  // forgets the label, while w keeps the object alive for the last check.
  w->destroy();
  EXPECT_EQ(shell.window("w"), nullptr);
  EXPECT_EQ(events, (std::vector<WindowEventKind>{WindowEventKind::moved, WindowEventKind::resized,
                                                  WindowEventKind::close_requested, WindowEventKind::destroyed}));
  // The log holds the calls that moved, sized and destroyed the window; the title bar, the close
  // box and the failing questions leave no entry.
  EXPECT_EQ(w->operations(), (std::vector<std::string>{"position 10,20", "size 640x480", "destroy"}));
}
