/*
 * Drives the supervisor's rounds by hand against a simulated audio system and checks the events
 * and engine state that each round leaves. The fixture supplies the round number and the clock, so
 * which round does an output check is fixed by the test and not by timing. The output threads
 * still run for real, so a test that ends a stream first waits for its thread to finish and only
 * then runs the round that should notice. The engine is locked around each direct round, while the
 * full step is called unlocked because it takes its locks itself. The start test runs the real
 * supervisor thread and therefore has to end it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "os/audio_sim.h"
#include "engine_rig.h"
#include "os/unicode.h"
#include "vt-audio/outputs/asio/asio_host_callbacks.h"
#include "vt-audio/outputs/asio/asio_probe_task.h"
#include "vt-audio/engine/engine_start.h"
#include "vt-audio/outputs/output_config.h"

using namespace vt::audio;
using namespace std::chrono_literals;
using nlohmann::json;
using vt::os::SimAudio;
using vt::os::SimEndpointSpec;

namespace {

// Keeps the round number and clock across calls, so a test can mix single rounds with until_check
// and stay in one sequence. The number is incremented before use: the first round is 1 and the
// first output check is round 4.
struct Watch : EngineRig {
  uint64_t round = 0;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();

  void open(const std::function<void(AudioConfig&)>& change) { apply(change); }
  // Rounds up to and including the next output check.
  std::vector<std::string> until_check() {
    std::vector<std::string> types;
    do {
      // The lock lasts for one round only. The loop ends on a multiple of 4, however many rounds
      // came before: after the check at round 4 and a single round 5, the next call runs rounds 6,
      // 7 and 8.
      auto st = engine.lock();
      now += kWatchPeriod;
      for (const auto& e : audio_watch_round(*st, ++round, now)) types.push_back(e["type"]);
    } while (round % 4 != 0);
    return types;
  }
  bool master_ended() {
    // Polls for at least five seconds in all (2500 sleeps of 2 ms). The lock is dropped before
    // each sleep so that other threads can take the engine in between. With no stream open this
    // can only time out and return false.
    for (int i = 0; i < 2500; ++i) {
      {
        auto st = engine.lock();
        if (!st->streams.empty() && output_thread_finished(*st->streams[0])) return true;
      }
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
};

using Types = std::vector<std::string>;

}  // namespace

TEST(AudioWatch, UnpluggedMasterIsLostThenRecovers) {
  Watch w;
  w.open([](AudioConfig& c) { c.master = Route{"speakers", {0, 1}, {}}; });
  EXPECT_EQ(w.until_check(), Types{});

  w.sim->remove_endpoint("speakers");
  ASSERT_TRUE(w.master_ended());
  std::vector<json> events;
  {
    auto st = w.engine.lock();
    // This is round 5, which is no output check: a finished master thread is noticed in an
    // ordinary round, without waiting for round 8.
    events = audio_watch_round(*st, ++w.round, w.now);
    EXPECT_EQ(st->state, uint8_t(EngineRunState::lost));
    EXPECT_TRUE(st->streams.empty());
    // The streams are gone but the mixer is back in the state, ready for the next opening.
    EXPECT_TRUE(st->parked_mixer);
    EXPECT_EQ(st->losses, 1u);
  }
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["type"], "deviceLost");
  EXPECT_EQ(events[0]["message"],
            "\u201cSpeakers\u201d stopped or was disconnected. Native audio is paused; the preview will wait where it "
            "was. Reconnect it, or choose another output in Settings \u2192 Audio.");
  EXPECT_EQ(events[1]["type"], "status");
  EXPECT_EQ(events[1]["status"]["state"], "lost");

  // Still away at the next check: only the changed list is reported.
  EXPECT_EQ(w.until_check(), (Types{"devices", "status"}));
  EXPECT_EQ(w.engine.lock()->state, uint8_t(EngineRunState::lost));

  w.sim->add_endpoint(SimAudio::stereo_float_endpoint("speakers", "Speakers"));
  w.sim->update_endpoint("speakers", [](SimEndpointSpec& s) { s.periods = {20'000, 20'000}; });
  // The vectors are compared whole, so the order counts too: the new list goes out first, then the
  // recovery, then the status that reflects both.
  EXPECT_EQ(w.until_check(), (Types{"devices", "recovered", "status"}));
  auto st = w.engine.lock();
  EXPECT_EQ(st->state, uint8_t(EngineRunState::running));
  EXPECT_EQ(st->recoveries, 1u);
  EXPECT_FALSE(st->message);
  EXPECT_EQ(st->streams.size(), 1u);
}

TEST(AudioWatch, FollowsTheDefaultOnlyForDefaultRoutes) {
  for (bool on_default : {true, false}) {
    SCOPED_TRACE(on_default ? "master on default" : "master on a fixed id");
    Watch w;
    w.open([&](AudioConfig& c) { c.master = Route{on_default ? "default" : "speakers", {0, 1}, {}}; });
    w.sim->set_default("headphones");
    // Moving the default changes the reported list in both cases, so "devices" and "status" come
    // either way. Only the route named "default" also moves its stream.
    const Types expected = on_default ? Types{"devices", "defaultChanged", "status"} : Types{"devices", "status"};
    EXPECT_EQ(w.until_check(), expected);
    auto st = w.engine.lock();
    ASSERT_EQ(st->streams.size(), 1u);
    EXPECT_EQ(st->streams[0]->info.device_id, on_default ? "headphones" : "speakers");
    EXPECT_EQ(st->default_changes, on_default ? 1u : 0u);
    // One open from the setup, plus one for the move when the route follows the default.
    EXPECT_EQ(st->opens, on_default ? 2u : 1u);
  }
}

TEST(AudioWatch, ReturningHeadphonesClearTheWarning) {
  Watch w;
  // Removed before the outputs open, so the engine starts with the cue device missing: that gives
  // a warning and does not stop the master.
  w.sim->remove_endpoint("headphones");
  w.open([](AudioConfig& c) { c.cue = Route{"headphones", {0, 1}, "Phones"}; });
  EXPECT_TRUE(w.engine.lock()->warning);
  w.sim->add_endpoint(SimAudio::stereo_float_endpoint("headphones", "Headphones"));
  EXPECT_EQ(w.until_check(), (Types{"devices", "status"}));
  auto st = w.engine.lock();
  EXPECT_FALSE(st->warning);
  // The check opened the cue stream beside the master's.
  EXPECT_EQ(st->streams.size(), 2u);
}

TEST(EngineStart, SecondStartOnlyReplacesTheSink) {
  FreshSim f;
  AudioEngine engine = create_audio_engine(std::filesystem::temp_directory_path() / "vt-no-such-dir" / "audio.json");
  std::mutex lock;
  std::vector<json> first, second;
  // Each sink keeps references to the mutex and its vector, and events may come from the
  // supervisor's thread, hence the lock in the sink and around every read below.
  auto sink_into = [&](std::vector<json>& into) {
    return std::make_shared<const std::function<void(json)>>([&lock, &into](json e) {
      std::lock_guard g(lock);
      into.push_back(std::move(e));
    });
  };
  start_audio_engine(sink_into(first), engine);
  start_audio_engine(sink_into(second), engine);
  {
    std::lock_guard g(lock);
    // Only the first start reports a status. The second one finds the engine running and emits
    // nothing, which leaves both vectors as they were.
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0]["type"], "status");
    EXPECT_EQ(first[0]["status"]["state"], "running");
    EXPECT_TRUE(second.empty());
  }
  // Forces an event after the second start, to show that the new sink receives it. The opens
  // counter is 2: the first start and this reopening.
  reopen_outputs_after_resume(engine, 0ms);
  {
    std::lock_guard g(lock);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0]["status"]["counters"]["opens"], 2);
  }
  // End "audio-watch": it sees the flag after its current sleep.
  engine.running->store(false);
  // Two periods cover the sleep the thread may have just begun, with time to spare, before the
  // streams are stopped.
  std::this_thread::sleep_for(2 * kWatchPeriod);
  auto st = engine.lock();
  stop_output_streams(*st);
}

TEST(AudioWatch, PreviewProgressEveryOtherRoundAndItsEndOnce) {
  Watch w;
  w.open([](AudioConfig&) {});  // the outputs are known: no "devices" at the check
  // The test keeps its own reference to the player, so it can set the ended flag later while the
  // record in the engine points at the same object.
  auto player = std::make_shared<PreviewShared>();
  {
    auto st = w.engine.lock();
    st->preview = PreviewRecord{};
    st->preview->key = "k";
    st->preview->player = player;
  }
  auto round = [&] {
    auto st = w.engine.lock();
    Types types;
    for (const auto& e : audio_watch_round(*st, ++w.round, w.now)) types.push_back(e["type"]);
    return types;
  };
  EXPECT_EQ(round(), Types{});
  EXPECT_EQ(round(), Types{"preview"}) << "progress alone sends no status";
  EXPECT_EQ(round(), Types{});
  player->ended = true;
  // Round 4 is even and would be due a progress event, but the end takes its place. Round 6 is
  // even as well and stays silent, so the end is reported once and progress stops with it.
  EXPECT_EQ(round(), (Types{"previewEnded", "status"}));
  EXPECT_EQ(round(), Types{});
  EXPECT_EQ(round(), Types{});
}

TEST(AudioWatch, ALossKeepsThePreviewsPosition) {
  Watch w;
  w.open([](AudioConfig& c) { c.master = Route{"speakers", {0, 1}, {}}; });
  auto player = std::make_shared<PreviewShared>();
  // 24000 frames at 48000 per second are 500 ms, added to the start at 2000 ms: the position
  // expected below is 2500.
  player->start_ms = 2000;
  player->output_rate = 48000;
  player->frames_played = 24000;
  w.engine.lock()->preview = PreviewRecord{};
  w.engine.lock()->preview->player = player;
  w.sim->remove_endpoint("speakers");
  ASSERT_TRUE(w.master_ended());
  // Locked only now, because master_ended takes the engine lock itself while it polls.
  auto st = w.engine.lock();
  (void)audio_watch_round(*st, ++w.round, w.now);
  ASSERT_TRUE(st->preview);
  EXPECT_EQ(st->preview->position_ms, 2500u);
  // The player is dropped with the lost output, so the position must have been copied into the
  // record before that.
  EXPECT_FALSE(st->preview->player);
  EXPECT_TRUE(st->preview->paused);
}

// The supervisor's reopening of ASIO outputs (a lost master at a check, a
// driver's reset request) waits for a probe or settings change that holds
// the one-driver lock, and does not hold the engine meanwhile.
TEST(AudioWatch, AnAsioReopenWaitsForARunningProbe) {
  enum class Start { lost, reset, reset_seen_without_lock };
  struct Case {
    const char* what;
    Start start;
    uint64_t round;  // of the step that reopens
  };
  // A lost master is retried only at an output check, so its step uses round 4. A driver reset is
  // handled in whichever round sees it, so round 1 is enough.
  const Case cases[] = {
      {"lost master, at an output check", Start::lost, 4},
      {"driver reset, between checks", Start::reset, 1},
      {"driver reset seen by a round without the lock: the next check reopens", Start::reset_seen_without_lock, 4},
  };
  // The registry and the simulated driver use the id with braces; the route below has the same id
  // without them, after "asio:".
  const char* clsid = "{0A1B2C3D-0000-4000-8000-0000000000F1}";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Watch w;
    w.reg().set_string(u"SOFTWARE\\ASIO\\Sim Card", u"CLSID", vt::os::utf8_to_utf16(clsid));
    w.reg().set_string(u"SOFTWARE\\ASIO\\Sim Card", u"Description", u"Sim Card");
    w.sim->add_asio_driver(clsid, vt::os::SimAsioDriverSpec{});
    w.open([](AudioConfig& a) { a.master = Route{"asio:0A1B2C3D-0000-4000-8000-0000000000F1", {0, 1}, {}}; });
    {
      auto st = w.engine.lock();
      ASSERT_EQ(st->state, uint8_t(EngineRunState::running)) << st->message.value_or("");
    }
    if (c.start == Start::lost) {
      auto st = w.engine.lock();
      stop_output_streams(*st);
      st->state = uint8_t(EngineRunState::lost);
      // Makes the retry due at once: the rounds below run at now + 1s, past this time, so only the
      // missing driver lock can hold the reopening back.
      st->restart_at = w.now;
      // A round run without the lock leaves the opening to a later check.
      (void)audio_watch_round(*st, 4, w.now + 1s, false);
      EXPECT_EQ(st->state, uint8_t(EngineRunState::lost));
      EXPECT_TRUE(st->streams.empty());
    } else {
      w.sim->asio_device(clsid)->message(kAsioResetRequest, 0);
      ASSERT_TRUE(w.master_ended());
    }
    if (c.start == Start::reset_seen_without_lock) {
      auto st = w.engine.lock();
      Types types;
      // The last argument says that the driver lock is not held. The round still closes the stream
      // and reports it, but leaves the engine lost for a later check to reopen.
      for (const auto& e : audio_watch_round(*st, 1, w.now, false)) types.push_back(e["type"]);
      EXPECT_EQ(types, (Types{"restarted", "status"}));
      EXPECT_EQ(st->state, uint8_t(EngineRunState::lost));
      EXPECT_TRUE(st->streams.empty());
    }

    // Declared outside the block because a future from std::async waits for its task when
    // destroyed, and the task cannot finish while the probe lock is held.
    std::optional<std::future<void>> step;
    {
      std::unique_lock<std::mutex> probe(asio_driver_use_lock());
      step = std::async(std::launch::async, [&] { audio_watch_step(w.engine, c.round, w.now + 1s); });
      EXPECT_EQ(step->wait_for(100ms), std::future_status::timeout);
      auto st = w.engine.lock();  // free while the step waits
      // The driver has not been started behind the probe's back.
      EXPECT_EQ(w.sim->asio_device(clsid)->playing(), false);
    }
    ASSERT_EQ(step->wait_for(5s), std::future_status::ready);
    auto st = w.engine.lock();
    EXPECT_EQ(st->state, uint8_t(EngineRunState::running)) << st->message.value_or("");
    // A reset counts as a recovery just like a lost master does.
    EXPECT_EQ(st->recoveries, 1u);
  }
}
