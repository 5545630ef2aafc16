#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim_backend.h"
#include "vt-audio/decks/deck_reports_thread.h"

using namespace vt::audio;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Rounds of the reader on a clock that advances 5 ms per round.
struct Rounds {
  DeckReports reports;
  Clock::time_point now = Clock::time_point{} + 1h;
  DeckReportsReader reader{now};

  void publish(size_t deck, bool playing, bool loaded, uint32_t events = 0) {
    reports.begin_publish();
    reports.rows[deck].playing = playing;
    reports.rows[deck].loaded = loaded;
    reports.rows[deck].events = events;
    reports.end_publish();
  }
  // The events of `n` rounds, each tagged with its round number.
  std::vector<std::pair<int, json>> run(int n) {
    std::vector<std::pair<int, json>> out;
    for (int i = 0; i < n; ++i) {
      now += kDeckReportsPeriod;
      for (auto& e : reader.round(reports, now)) out.emplace_back(i, std::move(e));
    }
    return out;
  }
};

}  // namespace

TEST(DeckReportsReader, EmptyDecksSayNothing) {
  Rounds r;
  EXPECT_TRUE(r.run(1000).empty());
}

TEST(DeckReportsReader, PlayingStoppingAndLoadedRhythms) {
  Rounds r;
  r.publish(0, true, true);
  auto playing = r.run(200);  // one second
  ASSERT_FALSE(playing.empty());
  EXPECT_EQ(playing.front().first, 0) << "the first report is not held back";
  for (size_t i = 1; i < playing.size(); ++i)
    EXPECT_EQ(playing[i].first - playing[i - 1].first, 7) << "33 ms apart, checked every 5 ms";
  EXPECT_EQ(playing.size(), 29u);
  for (const auto& [round, e] : playing) EXPECT_EQ(e["d"][0][2], 1);

  r.publish(0, false, true);
  auto stopped = r.run(401);  // two seconds and a round
  ASSERT_EQ(stopped.size(), 3u);
  EXPECT_EQ(stopped[0].first, 0) << "the stop is reported at once";
  EXPECT_EQ(stopped[0].second["d"][0][2], 0);
  EXPECT_EQ(stopped[1].first - stopped[0].first, 200) << "then once a second while a song is loaded";
  EXPECT_EQ(stopped[2].first - stopped[1].first, 200);

  r.publish(0, false, true, 1);  // a cue point set while paused
  auto moved = r.run(2);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].first, 0);
  EXPECT_EQ(moved[0].second["d"][0][6], 1);
}

TEST(DeckReportsReader, SamplerPadsAsDecimalText) {
  Rounds r;
  r.reports.sampler_pads = 0b1001;
  auto on = r.run(3);
  ASSERT_EQ(on.size(), 1u);
  EXPECT_EQ(on[0].second.dump(), R"({"playing":"9","type":"sampler"})");
  r.reports.sampler_pads = uint64_t{1} << 63;
  r.reports.sampler_pads = 0;
  auto off = r.run(3);
  ASSERT_EQ(off.size(), 1u);
  EXPECT_EQ(off[0].second["playing"], "0");
}

TEST(DeckReportsReader, ABusyWriterSkipsTheRound) {
  Rounds r;
  r.publish(1, true, true);
  r.reports.begin_publish();
  EXPECT_TRUE(r.run(5).empty()) << "no report with half-written rows";
  r.reports.end_publish();
  EXPECT_EQ(r.run(1).size(), 1u);
}

TEST(DeckReportsThread, ReportsArriveWhileAStubDeckPlays) {
  FreshSim f;
  AudioEngine engine = create_audio_engine(std::filesystem::temp_directory_path() / "vt-no-such-dir" / "audio.json");
  std::mutex lock;
  std::vector<Clock::time_point> arrivals;
  install_event_sink(*engine.event_sink,
                     std::make_shared<const std::function<void(json)>>([&](json e) {
                       if (e["type"] != "decks") return;
                       std::lock_guard g(lock);
                       arrivals.push_back(Clock::now());
                     }));
  engine.running->store(true);
  std::atomic<bool> stop{false};
  std::thread deck([&] {
    double pos = 0;
    while (!stop) {
      engine.reports->begin_publish();
      engine.reports->rows[2].playing = 1;
      engine.reports->rows[2].loaded = 1;
      engine.reports->rows[2].position_sec = pos += 0.001;
      engine.reports->end_publish();
      std::this_thread::sleep_for(1ms);
    }
  });
  std::thread reports([engine] { deck_reports_loop(engine); });
  std::this_thread::sleep_for(500ms);
  engine.running->store(false);
  reports.join();
  stop = true;
  deck.join();

  std::lock_guard g(lock);
  // About 15 in half a second; a loaded machine may wake the thread late, never early.
  // The 33 ms spacing itself is the reader's rule, checked on its own clock
  // above: here the sink's arrival times also carry the delivery's delays, so
  // two reports spaced right by the reader may arrive closer together.
  EXPECT_GE(arrivals.size(), 4u);
  EXPECT_LE(arrivals.size(), 16u);
}
