/*
 * Sends engine events through the relay and checks what reaches the page and what becomes a
 * desktop notification. Most tests build a RelayRig, feed it event text and compare its posted and
 * shown lists; one installs the sink in an event slot instead and emits from several threads. The
 * final test leaves the relay out: it drives the notification presenter and its counter directly,
 * so it compares against a starting count and takes its presenter away again.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/desktop/event_relay.h"

namespace vt::app {
namespace {

using J = nlohmann::json;

// The callbacks capture this, so a rig must stay where it was built: the relay of a copy would
// still write to the first rig. They read the two flags when called, so a test can change them
// after construction. The defaults, notifications on and window not focused, are a state in which
// a notification is shown.
struct RelayRig {
  std::vector<std::string> posted;
  std::vector<std::pair<std::string, std::string>> shown;
  bool notifications = true;
  std::optional<bool> focused = false;
  EngineEventRelay relay{{[this](std::string j) { posted.push_back(std::move(j)); },
                          [this] { return notifications; }, [this] { return focused; },
                          [this](const std::string& t, const std::string& b) {
                            shown.emplace_back(t, b);
                            return true;
                          }}};
  void send(const char* event) { relay.on_engine_event(J::parse(event)); }
};

TEST(EventRelay, EveryEventReachesThePageWrappedAndInOrder) {
  RelayRig rig;
  // An array, a bare string, an object without a type and a numeric type are among these: an event
  // must reach the page even when the relay can't read its type.
  const char* events[] = {R"({"type":"decks","decks":[{"pos":1.5}]})", R"([1,2])", R"({"x":1})",
                          R"({"type":7})", R"("text")", R"({"type":"status","status":{"running":true}})"};
  for (auto e : events) rig.send(e);
  ASSERT_EQ(rig.posted.size(), std::size(events));
  // Both sides are compared as parsed JSON, so key order and spacing in the posted text don't
  // matter.
  for (size_t i = 0; i < std::size(events); ++i)
    EXPECT_EQ(J::parse(rig.posted[i]), (J{{"vantzAudio", J::parse(events[i])}}));
  EXPECT_TRUE(rig.shown.empty());
}

TEST(EventRelay, EventsEmittedFromSeveralEngineThreadsArriveWholeAndInOrderPerThread) {
  // The target runs on the emitting threads, so the vector needs a lock.
  std::mutex mu;
  std::vector<J> posted;
  RelayTargets targets{[&](std::string j) {
                         std::lock_guard lock(mu);
                         posted.push_back(J::parse(j));
                       },
                       [] { return false; }, [] { return std::optional<bool>(); },
                       [](const std::string&, const std::string&) { return true; }};
  audio::EventSinkSlot slot;
  // No sink is installed yet, so this event must vanish. If it were kept and delivered later, the
  // count below would be 601.
  audio::emit_engine_event(slot, J{{"type", "dropped before the sink"}});
  audio::install_event_sink(slot, make_engine_event_sink(std::move(targets)));
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&slot, t] {
      for (int i = 0; i < 200; ++i) audio::emit_engine_event(slot, J{{"type", "decks"}, {"t", t}, {"i", i}});
    });
  for (auto& th : threads) th.join();
  ASSERT_EQ(posted.size(), 600u);
  // The index expected next from each thread. Threads may interleave freely, but each one's events
  // must count 0, 1, 2 and so on; together with the total of 3 x 200 this rules out lost and
  // doubled events.
  int next[3] = {0, 0, 0};
  for (const auto& p : posted) {
    const auto& e = p.at("vantzAudio");
    int t = e.at("t").get<int>();
    EXPECT_EQ(e.at("i").get<int>(), next[t]++);
  }
}

TEST(EventRelay, DeviceLostNotifiesEveryTime) {
  RelayRig rig;
  rig.send(R"({"type":"deviceLost","message":"USB interface unplugged"})");
  rig.send(R"({"type":"deviceLost","message":null})");
  rig.send(R"({"type":"deviceLost","message":3})");
  rig.send(R"({"type":"deviceLost"})");
  ASSERT_EQ(rig.shown.size(), 4u);
  EXPECT_EQ(rig.shown[0], (std::pair<std::string, std::string>{"Audio output lost", "USB interface unplugged"}));
  // A message that is null, a number or absent falls back to the same stock sentence.
  for (int i = 1; i < 4; ++i) EXPECT_EQ(rig.shown[i].second, "The audio output stopped. The decks are paused.");
  EXPECT_EQ(rig.posted.size(), 4u);
}

TEST(EventRelay, RecordingFailuresAreToldOncePerNewReason) {
  RelayRig rig;
  // The error is spliced in as raw JSON, so "null" becomes a real null and an object stays an
  // object, while the state is put in quotes.
  auto rec = [&](const char* state, const char* error) {
    rig.send((std::string(R"({"type":"rec","status":{"state":")") + state + R"(","error":)" + error + "}}").c_str());
  };
  rec("recording", "null");
  rec("done", "null");
  rec("stopping", "null");
  EXPECT_TRUE(rig.shown.empty());
  for (int i = 0; i < 10; ++i) rec("error", R"({"kind":"disk","message":"The disk is full."})");
  ASSERT_EQ(rig.shown.size(), 1u);
  EXPECT_EQ(rig.shown[0], (std::pair<std::string, std::string>{"Recording stopped", "The disk is full."}));
  // A failure without details is a new reason, and after it the disk error counts as new again: a
  // reason is held back while it repeats, not for good.
  rec("error", "null");
  rec("error", R"({"kind":"disk","message":"The disk is full."})");
  ASSERT_EQ(rig.shown.size(), 3u);
  EXPECT_EQ(rig.shown[1].second, "The recording had to stop.");
  // 3 + 10 + 2 events: a notification held back doesn't hold back the post to the page.
  EXPECT_EQ(rig.posted.size(), 15u);

  // A fresh rig, so no earlier reason can be what keeps this one quiet. An empty message shows
  // nothing, unlike a null error, which gets the stock sentence.
  RelayRig empty;
  empty.send(R"({"type":"rec","status":{"state":"error","error":{"kind":"x","message":""}}})");
  EXPECT_TRUE(empty.shown.empty());
}

TEST(EventRelay, BackgroundRule) {
  struct Case {
    bool notifications;
    std::optional<bool> focused;
    bool shown;
  };
  // Unknown focus counts as being in the background, and switched-off notifications win even when
  // the window isn't focused.
  const Case cases[] = {{true, false, true}, {true, std::nullopt, true}, {true, true, false}, {false, false, false}};
  for (const auto& c : cases) {
    RelayRig rig;
    rig.notifications = c.notifications;
    rig.focused = c.focused;
    rig.send(R"({"type":"deviceLost"})");
    EXPECT_EQ(rig.shown.size(), c.shown ? 1u : 0u) << c.notifications << " " << c.focused.value_or(-1);
    EXPECT_EQ(rig.posted.size(), 1u);
  }
}

TEST(EventRelay, ShownNotificationsAreCountedRefusedOnesAreNot) {
  bool accept = false;
  set_notification_presenter([&](const std::string&, const std::string&) { return accept; });
  uint64_t before = notifications_shown();
  EXPECT_FALSE(show_notification("t", "b"));
  EXPECT_EQ(notifications_shown(), before);
  // The presenter holds this variable by reference, so its answer changes without installing it
  // again.
  accept = true;
  EXPECT_TRUE(show_notification("t", "b"));
  EXPECT_EQ(notifications_shown(), before + 1);
  // The presenter refers to a local variable and must be gone before the test returns.
  set_notification_presenter({});
}

}  // namespace
}  // namespace vt::app
