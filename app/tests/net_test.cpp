/*
 * Tests the online state, its change counter, the wake-up signal and the connectivity probe that
 * uses them. A probe pass asks the service once and reports to NetState, which stores a reason and
 * raises its version when the state flips. The probe loop then asks for a wait that grows with the
 * failures in a row, or has no time limit while online. The loop's test supplies its own wait, so
 * the back-off takes no real time.
 */
#include <gtest/gtest.h>

#include "app/account/net.h"
#include "web_link_fixture.h"

namespace vt::app {
namespace {

using test::FakeService;
using test::LinkFixture;

TEST(NetState, OnlyAChangeCountsAndKeepsItsReason) {
  // The lambda reads this variable by reference, so assigning to it moves the clock of net.
  int64_t now = 1000;
  NotifyOne check;
  NetState net([&] { return now; }, check);
  EXPECT_TRUE(net.online());
  EXPECT_EQ(net.since(), 1000);
  now = 2000;
  EXPECT_FALSE(net.set_online(true, "ignored"));
  EXPECT_EQ(net.reason(), "");
  EXPECT_EQ(net.since(), 1000);
  EXPECT_EQ(net.watch_version(), 0u);
  EXPECT_TRUE(net.set_online(false, "first failure"));
  // The second failure finds the state already offline, so it returns false and leaves the first
  // reason and the time 2000 as they were.
  EXPECT_FALSE(net.set_online(false, "second failure"));
  EXPECT_EQ(net.reason(), "first failure");
  EXPECT_EQ(net.since(), 2000);
  EXPECT_EQ(net.lost(), 1u);
  EXPECT_EQ(net.watch_version(), 1u);
  now = 3000;
  EXPECT_TRUE(net.set_online(true, "the website answered"));
  // Only a fall to offline adds to lost, so coming back leaves it at 1 while the version goes to
  // 2.
  EXPECT_EQ(net.lost(), 1u);
  EXPECT_EQ(net.watch_version(), 2u);
  on_network_hint_change(3);
  auto j = net_status_json(net);
  EXPECT_EQ(j.dump(), R"({"checking":false,"checks":0,"lastCheck":0,"lost":1,"online":true,)"
                      R"("reason":"the website answered","since":3000,"windows":"internet"})");
  // The hint is held for the whole process, not in net, so it is put back to 0 for the tests that
  // follow.
  on_network_hint_change(0);
}

// The system's connectivity level as the page reads it.
TEST(NetState, ConnectivityLevelNames) {
  const std::pair<int, const char*> levels[] = {{0, "unknown"},  {1, "none"},   {2, "local"},  {3, "internet"},
                                                {4, "limited"}, {5, "hidden"}, {6, "unknown"}, {-1, "unknown"}};
  NetState net;
  for (const auto& [level, name] : levels) {
    on_network_hint_change(level);
    EXPECT_EQ(net_status_json(net)["windows"], name) << level;
  }
  on_network_hint_change(0);
}

TEST(NetState, WatchersWakeOnEveryChange) {
  NetState net;
  std::atomic<uint64_t> seen{0};
  // The watcher passes 0, the version of a fresh state, and should return with 1. The ten seconds
  // only bound a failing test.
  std::thread watcher([&] { seen = net.wait_for_change(0, std::chrono::seconds(10)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  net.set_online(false, "x");
  watcher.join();
  EXPECT_EQ(seen.load(), 1u);
}

TEST(NetCheckNow, OnePermitKeptForTheNextWait) {
  NotifyOne s;
  EXPECT_FALSE(s.wait_for(std::chrono::milliseconds(1)));
  s.notify();
  s.notify();
  EXPECT_TRUE(s.wait_for(std::chrono::milliseconds(1)));   // the stored permit
  EXPECT_FALSE(s.wait_for(std::chrono::milliseconds(1)));  // two raises were one
  std::thread raiser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    s.notify();
  });
  EXPECT_TRUE(s.wait_for(std::chrono::seconds(10)));
  raiser.join();
}

TEST(Probe, JudgesTheAnswer) {
  VT_REQUIRE_LOCAL_ORIGIN();
  // A 401 with JSON shows that the website answered, a 503 with JSON does not. The content type is
  // matched by case, and white space may follow the JSON value but other text may not, so "{} x"
  // fails.
  struct Row {
    int status;
    const char* content_type;
    const char* body;
    const char* reason;  // empty: online
  } rows[] = {
      {200, "application/json", R"({"ok":true})", ""},
      {401, "application/json", "{}  \n", ""},
      {200, "text/html", "<html></html>", "the website answered HTTP 200 OK without its data"},
      {503, "application/json", "{}", "the website answered HTTP 503 Service Unavailable without its data"},
      {200, "APPLICATION/JSON", "{}", "the website answered HTTP 200 OK without its data"},
      {200, "application/json", "", "the website answered HTTP 200 OK without its data"},
      {200, "application/json", "{} x", "the website answered HTTP 200 OK without its data"},
  };
  for (const Row& r : rows) {
    FakeService fake;
    fake.answer(r.status, r.content_type, r.body);
    LinkFixture f(fake.origin());
    f.now_secs = 0;
    run_probe_pass(f.link);
    EXPECT_EQ(f.net.online(), *r.reason == 0) << r.status << " " << r.content_type << " " << r.body;
    EXPECT_EQ(f.net.reason(), r.reason);  // a pass that confirms online stores nothing
    EXPECT_EQ(f.net.checks(), 1u);
    EXPECT_FALSE(f.net.checking());
    EXPECT_GT(f.net.last_check(), 0);
    auto seen = fake.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/api/desktop/connectivity");
    EXPECT_FALSE(seen[0].has_header("X-Vantz-Client"));
    EXPECT_FALSE(seen[0].has_header("Authorization"));
  }
}

TEST(Probe, BacksOffWhileOfflineAndSleepsWhileOnline) {
  EXPECT_FALSE(probe_backoff(true, 0).has_value());
  // Waits in seconds after 1 to 6 failed passes in a row: doubling up to 8, then held at 15.
  const int expected[] = {2, 4, 8, 15, 15, 15};
  for (unsigned i = 0; i < 6; ++i) EXPECT_EQ(probe_backoff(false, i + 1)->count(), expected[i]);

  // The probe against a service that is down, then up: the waits it asks for
  // and what the online state shows after each pass.
  LinkFixture f(test::closed_origin());
  std::unique_ptr<FakeService> fake;
  std::vector<std::string> waits;
  std::vector<bool> online_after;
  std::stop_source stop;
  // Takes the place of the wait between passes: it notes the delay asked for and returns at once,
  // so the loop runs straight on.
  ProbeWait wait = [&](NotifyOne&, std::optional<std::chrono::seconds> delay) {
    waits.push_back(delay ? std::to_string(delay->count()) : "wake-up");
    online_after.push_back(f.net.online());
    // The fifth wait follows the fifth failed pass, so the sixth pass is the first to reach a
    // service; the sixth wait then ends the loop.
    if (waits.size() == 5) {  // the service comes back
      fake = std::make_unique<FakeService>();
      fake->answer(200, "application/json", "{}");
      f.link.origin = fake->origin();
    }
    if (waits.size() == 6) stop.request_stop();
  };
  probe_connectivity(f.link, stop.get_token(), wait);
  EXPECT_EQ(waits, (std::vector<std::string>{"2", "4", "8", "15", "15", "wake-up"}));
  EXPECT_EQ(online_after, (std::vector<bool>{false, false, false, false, false, true}));
  EXPECT_EQ(f.net.checks(), 6u);
  // Five failed passes are one loss, since the state changed only at the first.
  EXPECT_EQ(f.net.lost(), 1u);
  EXPECT_EQ(f.net.reason(), "the website answered");
}

}  // namespace
}  // namespace vt::app
