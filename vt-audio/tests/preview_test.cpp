// The library preview: the player's block rule against a hand-filled ring,
// and whole previews of generated WAV files on the simulated headphones.
#include "vt-audio/preview/preview_player.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <numbers>
#include <thread>

#include "engine_rig.h"
#include "wait_for.h"
#include "vt-audio/engine/engine_ops.h"
#include "vt-audio/engine/engine_start.h"
#include "vt-audio/preview/preview_status.h"
#include "vt-audio/preview/preview_tasks.h"
#include "wav_fixture.h"

using namespace vt::audio;
using namespace std::chrono_literals;
using vt::Status;
namespace fs = std::filesystem;

namespace {

// A player over a ring of `capacity` samples holding `held`, each 0.5.
struct HandPlayer {
  SampleRingProducer producer;
  std::shared_ptr<PreviewShared> shared = std::make_shared<PreviewShared>();
  std::unique_ptr<PreviewPlayer> player;
  explicit HandPlayer(uint64_t capacity, size_t held) {
    SampleRing ring = new_sample_ring(capacity);
    producer = std::move(ring.producer);
    player = std::make_unique<PreviewPlayer>(std::move(ring.consumer), shared);
    std::vector<float> x(held, 0.5f);
    EXPECT_EQ(write_samples(producer, x), held);
  }
};

TEST(PreviewPlayer, BlockRule) {
  struct Case {
    const char* what;
    size_t held;
    bool finished;
    bool stop;
    bool plays;  // render's answer
    bool ended;
    uint64_t underflows;
    uint64_t frames;
    size_t added;  // samples of the block that got 0.5 added
  };
  const Case cases[] = {
      {"a full block", 64, false, false, true, false, 0, 32, 64},
      {"more than a block waits", 100, false, false, true, false, 0, 32, 64},
      {"short while decoding: underflow", 10, false, false, true, false, 1, 5, 10},
      {"odd count plays whole frames", 11, false, false, true, false, 1, 5, 10},
      {"last short block ends the player", 10, true, false, false, true, 0, 5, 10},
      {"finished with a full block still plays", 64, true, false, true, false, 0, 32, 64},
      {"stopped leaves at the next block", 64, false, true, false, false, 0, 32, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HandPlayer h(256, c.held);
    h.shared->decode_finished = c.finished;
    h.shared->stop = c.stop;
    std::vector<float> block(64, 1.0f);
    EXPECT_EQ(render_preview(*h.player, block, 48000), c.plays);
    EXPECT_EQ(h.shared->ended.load(), c.ended);
    EXPECT_EQ(h.shared->underflows.load(), c.underflows);
    EXPECT_EQ(h.shared->frames_played.load(), c.frames);
    for (size_t i = 0; i < block.size(); ++i) ASSERT_EQ(block[i], i < c.added ? 1.5f : 1.0f) << i;
  }
}

TEST(PreviewPlayer, DroppingThePlayerStopsTheDecoder) {
  HandPlayer h(16, 0);
  h.player.reset();
  EXPECT_TRUE(h.shared->stop.load());
}

TEST(PreviewPlayer, StopEndsAWriterWaitingForRoom) {
  HandPlayer h(8, 8);  // full
  std::vector<float> more(4, 0.25f);
  auto writer = std::async(std::launch::async, [&] { return push_preview_samples(h.producer, more, *h.shared); });
  EXPECT_EQ(writer.wait_for(30ms), std::future_status::timeout);  // it waits for room
  h.shared->stop = true;
  ASSERT_EQ(writer.wait_for(1s), std::future_status::ready);
  EXPECT_FALSE(writer.get());
}

// ---- Whole previews on the simulated headphones -------------------------------

constexpr uint32_t kOut = 48000;

// Whole cycles in 0.1 s steps, so the file ends without a step.
std::vector<float> sine(uint32_t rate, uint16_t channels, double seconds, double hz = 440.0) {
  const size_t frames = static_cast<size_t>(seconds * rate);
  std::vector<float> x(frames * channels);
  for (size_t i = 0; i < frames; ++i)
    for (uint16_t c = 0; c < channels; ++c)
      x[i * channels + c] = float((c == 1 ? 0.25 : 0.5) * std::sin(2 * std::numbers::pi * hz * double(i) / rate));
  return x;
}

struct PreviewRig : EngineRig {
  TempDir dir;
  PreviewRig() {
    apply([](AudioConfig& c) { c.cue = Route{"headphones", {0, 1}, {}}; });
  }
  fs::path wav(const std::string& name, uint32_t rate, uint16_t channels, double seconds) {
    const fs::path p = dir.path / name;
    write_float_wav(p, rate, channels, sine(rate, channels, seconds));
    return p;
  }
  std::optional<PreviewStatus> status() { return preview_status_locked(engine); }
  std::shared_ptr<PreviewShared> shared() {
    auto st = engine.lock();
    return st->preview ? st->preview->player : nullptr;
  }
  bool finished() {
    auto s = status();
    return s && s->finished;
  }
  // The headphones' output as stereo float frames.
  std::vector<float> heard() {
    const auto tap = sim->tap("headphones");
    std::vector<float> x(tap.bytes.size() / 4);
    std::memcpy(x.data(), tap.bytes.data(), x.size() * 4);
    return x;
  }
};

TEST(Preview, PlaysToTheEndWithTheExactFrameCount) {
  struct Case {
    const char* what;
    uint32_t rate;
    uint16_t channels;
    uint64_t frames_out;  // round(frames x 48000 / rate)
  };
  const Case cases[] = {
      {"same rate: no resampler, no delay skip", 48000, 2, 14400},
      {"44.1 kHz is resampled", 44100, 2, 14400},
      {"mono plays on both channels", 48000, 1, 14400},
      {"six channels play their first two", 48000, 6, 14400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PreviewRig r;
    const fs::path file = r.wav("song.wav", c.rate, c.channels, 0.3);
    r.sim->clear_tap("headphones");
    auto played = preview_play_task(r.engine, file.string(), "d_0123", 0, 1.0f);
    ASSERT_TRUE(played) << played.error_text();
    EXPECT_EQ(played->key, "d_0123");
    EXPECT_EQ(played->file_name, "song.wav");
    EXPECT_EQ(played->duration_ms, 300u);
    auto shared = r.shared();
    ASSERT_TRUE(shared);
    ASSERT_TRUE(wait_for([&] { return r.finished(); }));
    EXPECT_EQ(shared->frames_played.load(), c.frames_out);
    const auto s = r.status();
    EXPECT_FALSE(s->playing);
    EXPECT_EQ(s->position_ms, 300u);  // limited to the duration
    EXPECT_FALSE(s->error);

    // The sine reached the headphones; a mono file on both sides alike.
    const auto x = r.heard();
    float peak_l = 0, peak_r = 0;
    bool sides_equal = true;
    for (size_t i = 0; i + 1 < x.size(); i += 2) {
      peak_l = std::max(peak_l, std::fabs(x[i]));
      peak_r = std::max(peak_r, std::fabs(x[i + 1]));
      sides_equal = sides_equal && x[i] == x[i + 1];
    }
    EXPECT_NEAR(peak_l, 0.5f, 0.02f);
    if (c.channels == 1) {
      EXPECT_TRUE(sides_equal);
    } else {
      EXPECT_NEAR(peak_r, 0.25f, 0.02f);
    }
  }
}

TEST(Preview, StartsPausedAndFillsTwoSecondsAhead) {
  PreviewRig r;
  const fs::path file = r.wav("long.wav", kOut, 2, 4.0);
  {
    auto st = r.engine.lock();
    PreviewRecord rec;
    rec.path = file.string();
    st->preview = rec;
    auto opened = open_preview_file(file, 0);
    ASSERT_TRUE(opened) << opened.error_text();
    ASSERT_TRUE(start_preview(*st, std::move(*opened), 1.0f, true));
    EXPECT_TRUE(st->preview->paused);
  }
  auto shared = r.shared();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(shared->frames_played.load(), 0u);
  EXPECT_FALSE(shared->decode_finished.load());  // the decoder waits for room
  const auto s = r.status();
  EXPECT_FALSE(s->playing);
  EXPECT_TRUE(s->paused);
  EXPECT_EQ(s->duration_ms, 4000u);
}

// Only a play makes the record (with its path and key); a start without one
// is refused before any thread starts.
TEST(Preview, AStartNeedsTheRecordOfAPlay) {
  PreviewRig r;
  const fs::path file = r.wav("song.wav", kOut, 2, 0.2);
  auto opened = open_preview_file(file, 0);
  ASSERT_TRUE(opened) << opened.error_text();
  auto st = r.engine.lock();
  const uint64_t next_id = st->next_source_id;
  const Status started = start_preview(*st, std::move(*opened), 1.0f, false);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error_text(), "Nothing is previewing.");
  EXPECT_FALSE(st->preview);
  EXPECT_EQ(st->next_source_id, next_id);
}

TEST(Preview, SeekMovesThePlayerAndKeepsGain) {
  PreviewRig r;
  auto before = preview_seek_task(r.engine, 1.0);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error_text(), "Nothing is previewing.");

  const fs::path file = r.wav("song.wav", 44100, 2, 3.0);
  ASSERT_TRUE(preview_play_task(r.engine, file.string(), "k", -2.0, 5.0f));
  auto first = r.shared();
  {
    const auto s = r.status();
    EXPECT_EQ(s->gain, 2.0f);  // clamped
    EXPECT_LT(s->position_ms, 1000u);
  }
  auto moved = preview_seek_task(r.engine, 2.0);
  ASSERT_TRUE(moved) << moved.error_text();
  EXPECT_GE(moved->position_ms, 2000u);
  EXPECT_EQ(moved->gain, 2.0f);
  EXPECT_TRUE(first->stop.load());  // the old player was told to end
  auto second = r.shared();
  ASSERT_NE(first, second);
  EXPECT_EQ(second->start_ms, 2000u);
  // What is left after 2 s of 3 s: one second at the output rate.
  ASSERT_TRUE(wait_for([&] { return r.finished(); }));
  EXPECT_EQ(second->frames_played.load(), 48000u);

  auto back = preview_seek_task(r.engine, -5.0);
  ASSERT_TRUE(back);
  EXPECT_LT(back->position_ms, 500u);
  EXPECT_EQ(r.shared()->start_ms, 0u);
}

// With the engine's pause and the supervisor's rounds: pausing holds the
// position, the end is reported once, and resuming after it starts again.
TEST(Preview, PauseHoldsEndIsReportedOnceResumeRestarts) {
  PreviewRig r;
  const fs::path file = r.wav("short.wav", kOut, 2, 0.4);
  ASSERT_TRUE(preview_play_task(r.engine, file.string(), "k", 0, 1.0f));
  auto first = r.shared();
  ASSERT_TRUE(wait_for([&] { return first->frames_played.load() > 0; }));
  auto paused = set_preview_paused(r.engine, true);
  ASSERT_TRUE(paused) << paused.error_text();
  EXPECT_FALSE(paused->playing);
  std::this_thread::sleep_for(20ms);  // the pause reaches the audio thread
  const uint64_t held = first->frames_played.load();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(first->frames_played.load(), held);
  ASSERT_TRUE(set_preview_paused(r.engine, false));
  ASSERT_TRUE(wait_for([&] { return r.finished(); }));

  int ended_events = 0;
  for (uint64_t round = 1; round <= 3; ++round) {
    auto st = r.engine.lock();
    for (const auto& e : audio_watch_round(*st, round, std::chrono::steady_clock::now()))
      if (e["type"] == "previewEnded") {
        ++ended_events;
        EXPECT_EQ(e["key"], "k");
      }
  }
  EXPECT_EQ(ended_events, 1);

  auto again = set_preview_paused(r.engine, false);
  ASSERT_TRUE(again) << again.error_text();
  EXPECT_TRUE(again->playing);
  auto second = r.shared();
  EXPECT_NE(first, second);
  EXPECT_EQ(second->start_ms, 0u);
  EXPECT_TRUE(first->stop.load());
}

TEST(Preview, FailuresLeaveNoPreview) {
  PreviewRig r;
  std::ofstream(r.dir.path / "notes.mp3") << "not audio at all, just some words in a file";
  struct Case {
    fs::path path;
    std::string text;
  };
  const Case cases[] = {
      {r.dir.path / "missing.wav", "Can't open the file: No such file or directory"},
      {r.dir.path / "notes.mp3", "This format can't be previewed natively yet."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto played = preview_play_task(r.engine, c.path.string(), "k", 0, 1.0f);
    ASSERT_FALSE(played);
    EXPECT_EQ(played.error_text(), c.text);
    EXPECT_FALSE(r.status());
  }
}

TEST(Preview, SwitchedOffAnswersAndLeavesNoPreview) {
  EngineRig r;  // outputs never opened
  TempDir dir;
  write_float_wav(dir.path / "a.wav", kOut, 2, sine(kOut, 2, 0.1));
  auto played = preview_play_task(r.engine, (dir.path / "a.wav").string(), "k", 0, 1.0f);
  ASSERT_FALSE(played);
  EXPECT_EQ(played.error_text(), "Native audio is switched off in Settings \u2192 Audio.");
  EXPECT_FALSE(preview_status_locked(r.engine));
}

// A file that is slow to open (a pipe with no writer yet) does not hold the
// engine: a second play starts meanwhile and wins.
TEST(Preview, ASlowOpenDoesNotHoldTheEngineAndLosesToANewerPlay) {
  PreviewRig r;
  const fs::path slow = r.dir.path / "slow.wav";
  ASSERT_EQ(::mkfifo(slow.c_str(), 0600), 0);
  auto first = std::async(std::launch::async,
                          [&] { return preview_play_task(r.engine, slow.string(), "slow", 0, 1.0f); });
  std::this_thread::sleep_for(50ms);
  const fs::path quick = r.wav("quick.wav", kOut, 2, 0.5);
  auto second = preview_play_task(r.engine, quick.string(), "quick", 0, 1.0f);
  ASSERT_TRUE(second) << second.error_text();
  { std::ofstream(slow) << "x"; }  // lets the first open go on
  auto lost = first.get();
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error_text(), "The preview was replaced before it could start.");
  EXPECT_EQ(r.status()->key, "quick");
}

// The restarts of a preview the engine already holds (outputs reopened, a
// resume) open their file without the lock too, and a newer play wins.
TEST(Preview, ARestartOpensItsFileWithoutTheLockAndLosesToANewerPlay) {
  struct Case {
    const char* what;
    bool dropped;  // the outputs took the player, or the page resumes
    std::function<Status(const AudioEngine&)> restart;
    const char* answer;  // null: succeeds without starting anything
  };
  const Case cases[] = {
      {"outputs reopened", true, [](const AudioEngine& e) { return restart_dropped_preview(e); }, nullptr},
      {"resume", false,
       [](const AudioEngine& e) {
         auto r = set_preview_paused(e, false);
         return r ? Status{} : Status(r.error());
       },
       "The preview was replaced before it could start."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PreviewRig r;
    const fs::path slow = r.dir.path / "slow.wav";
    ASSERT_EQ(::mkfifo(slow.c_str(), 0600), 0);
    {
      auto st = r.engine.lock();
      PreviewRecord rec;
      rec.path = slow.string();
      rec.key = "slow";
      rec.position_ms = 1000;
      rec.dropped = c.dropped;
      st->preview = rec;
    }
    auto restarting = std::async(std::launch::async, [&] { return c.restart(r.engine); });
    // A writer end opens only once the restart is reading; holding it open
    // without data keeps the restart inside its probe.
    int writer = -1;
    ASSERT_TRUE(wait_for([&] { return (writer = ::open(slow.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }));
    const fs::path quick = r.wav("quick.wav", kOut, 2, 0.5);
    auto played = preview_play_task(r.engine, quick.string(), "quick", 0, 1.0f);
    ASSERT_TRUE(played) << played.error_text();
    auto winner = r.shared();
    ::close(writer);
    const Status outcome = restarting.get();
    if (c.answer) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error_text(), c.answer);
    } else {
      EXPECT_TRUE(outcome) << outcome.error_text();
    }
    EXPECT_EQ(r.status()->key, "quick");
    EXPECT_EQ(r.shared(), winner);
  }
}

// The supervisor restarts a preview dropped by a lost output once the
// output is back, keeping its place and its pause.
TEST(Preview, ALostOutputsPreviewRestartsWhereItStoodAfterRecovery) {
  PreviewRig r;
  const fs::path file = r.wav("song.wav", kOut, 2, 3.0);
  ASSERT_TRUE(preview_play_task(r.engine, file.string(), "k", 1.5, 0.8f));
  ASSERT_TRUE(set_preview_paused(r.engine, true));
  {
    auto st = r.engine.lock();
    stop_output_streams(*st);
    EXPECT_TRUE(st->preview->dropped);
    apply_output_config(*st);
  }
  ASSERT_TRUE(restart_dropped_preview(r.engine));
  const auto s = r.status();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->key, "k");
  EXPECT_TRUE(s->paused);
  EXPECT_EQ(r.shared()->start_ms, 1500u);
  EXPECT_FLOAT_EQ(s->gain, 0.8f);
}

}  // namespace
