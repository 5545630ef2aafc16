// A bounded soak of the whole engine: four decks for two seconds on a
// 128-frame device. Whether periods come late depends on the machine's load,
// so the late count is recorded, not asserted (the audio benchmark measures
// it on a quiet machine); what must hold on any machine is asserted.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "soak_rig.h"
#include "vt-audio/decks/deck_reports_thread.h"

using namespace vt::audio;
using namespace std::chrono_literals;

TEST(EngineSoak, FourDecksOnA128FramePeriodKeepPlaying) {
  SoakRig r;
  ASSERT_EQ(r.engine.lock()->state, uint8_t(EngineRunState::running));
  ASSERT_EQ(r.plan().period_frames, SoakRig::kPeriodFrames);
  std::atomic<int> decks_events{0};
  install_event_sink(*r.engine.event_sink, std::make_shared<const std::function<void(nlohmann::json)>>(
                                               [&](nlohmann::json e) {
                                                 if (e["type"] == "decks") ++decks_events;
                                               }));
  r.engine.running->store(true);
  std::thread reports([engine = r.engine] { deck_reports_loop(engine); });
  const auto counters = r.counters();
  const uint64_t callbacks_before = counters->callbacks.load();
  std::this_thread::sleep_for(2s);
  r.engine.running->store(false);
  reports.join();

  const uint64_t callbacks = counters->callbacks.load() - callbacks_before;
  RecordProperty("late_wakeups", std::to_string(counters->late_wakeups.load()));
  RecordProperty("buffer_empty", std::to_string(counters->buffer_empty.load()));
  RecordProperty("max_render_us", std::to_string(counters->max_render_us.load()));
  auto st = r.engine.lock();
  EXPECT_EQ(st->state, uint8_t(EngineRunState::running));
  ASSERT_EQ(st->streams.size(), 1u);
  EXPECT_FALSE(output_thread_finished(*st->streams[0]));
  // 750 periods in two seconds; a loaded machine may lose some, never most.
  EXPECT_GT(callbacks, 250u);
  auto snap = read_deck_reports(*r.engine.reports);
  ASSERT_TRUE(snap);
  for (size_t d = 0; d < 4; ++d) {
    EXPECT_TRUE(snap->rows[d].playing) << d;
    EXPECT_GT(snap->rows[d].position_sec, 0.5) << d;
  }
  EXPECT_GT(decks_events.load(), 10);
}
