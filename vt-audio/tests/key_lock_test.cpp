// Key lock played offline through the deck harness: the pitch it keeps, the
// 20 ms blend in and out of the stretched sound, the feed per chunk, seeks,
// the song's end and the re-making of the stretchers for a new output rate.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "vt-audio/tests/deck_harness.h"

using namespace vt::audio;
using namespace vt::audio::testing;

namespace {

constexpr uint32_t kRate = 48000;
constexpr double kToneHz = 1000;

std::shared_ptr<TrackAudio> sine_song(double seconds = 10) {
  return make_song(kRate, static_cast<uint64_t>(seconds * kRate), [](uint64_t i) {
    const auto s = static_cast<int16_t>(16384 * std::sin(2 * std::numbers::pi * kToneHz * i / kRate));
    return std::pair<int16_t, int16_t>{s, s};
  });
}

// Renders `frames` and returns the master's left channel.
std::vector<float> capture(DeckHarness& h, uint64_t frames, uint32_t chunk = 512) {
  std::vector<float> left;
  left.reserve(frames);
  while (left.size() < frames) {
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(chunk, frames - left.size()));
    h.render(n, n);
    for (uint32_t k = 0; k < n; ++k) left.push_back(h.master[2 * k]);
  }
  return left;
}

// Frequency from the rising zero crossings, each placed between its samples.
double frequency(const std::vector<float>& x, size_t from, size_t to) {
  double first = -1, last = -1;
  int count = 0;
  for (size_t i = from + 1; i < to; ++i) {
    if (x[i - 1] < 0 && x[i] >= 0) {
      const double t = static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
      if (first < 0) first = t;
      last = t;
      ++count;
    }
  }
  return count > 1 ? (count - 1) / (last - first) * kRate : 0;
}

float peak(const std::vector<float>& x, size_t from, size_t to) {
  float p = 0;
  for (size_t i = from; i < to; ++i) p = std::max(p, std::fabs(x[i]));
  return p;
}

float largest_step(const std::vector<float>& x, size_t from, size_t to) {
  float s = 0;
  for (size_t i = from + 1; i < to; ++i) s = std::max(s, std::fabs(x[i] - x[i - 1]));
  return s;
}

}  // namespace

// A harness playing the sine from 1 s at a tempo, key-locked or not.
struct Player {
  DeckHarness h;
  Player(double rate, bool key_lock, bool instant = true, std::shared_ptr<TrackAudio> song = sine_song()) {
    h.load(std::move(song), 1.0);
    h.send(deck_cmd::kKeyLock, OnPayload{key_lock});
    h.play(rate, instant);
  }
  const Deck& d() const { return h.deck(); }
  bool active() const { return h.reports->rows[0].key_lock_active.load() == 1; }
};

// The stretcher's output latency at 48 kHz: how long it warms after priming.
constexpr uint32_t kWarm = 4320;
constexpr uint32_t kFade = 960;  // 20 ms

// Click bounds, as a share of the tone's amplitude. The steepest step of the
// tone itself is 2 pi f / rate: 0.141 at 1080 Hz; a discontinuity would step
// by up to twice the amplitude.
constexpr float kFadeStep = 0.15f;
constexpr float kJumpStep = 0.2f;  // a 96-frame crossfade of two phases adds up to 2 / 96

TEST(KeyLock, KeepsTheSongsPitchAtPlusEightPercentAndFadesInWithoutAClickOrADip) {
  Player locked(1.08, true), plain(1.08, false);
  const auto x = capture(locked.h, kRate);
  const auto y = capture(plain.h, kRate);
  EXPECT_NEAR(frequency(x, kRate / 2, kRate), kToneHz, kToneHz * 0.01);
  EXPECT_NEAR(frequency(y, kRate / 2, kRate), 1.08 * kToneHz, kToneHz * 0.01) << "varispeed raises the pitch";
  EXPECT_TRUE(locked.active());
  EXPECT_EQ(locked.d().kl_blend, 1.0);

  // From the start through the warm-up and the fade: no click and no dip.
  const float amplitude = peak(x, kRate / 2, kRate);
  EXPECT_NEAR(amplitude, 0.5f * 0.85f, 0.01f);
  EXPECT_LE(largest_step(x, 0, 3 * kWarm), kFadeStep * amplitude);
  for (size_t i = 480; i < 3 * kWarm; i += 480) EXPECT_GE(peak(x, i, i + 480), 0.95f * amplitude) << i;

  // The stretched share stays 0 while the stretcher warms, then rises over 20 ms.
  Player p(1.08, true);
  p.h.render(kWarm, 480);
  EXPECT_TRUE(p.d().stretch_primed);
  EXPECT_EQ(p.d().kl_blend, 0.0);
  p.h.render(kFade / 2, kFade / 2);
  EXPECT_NEAR(p.d().kl_blend, 0.5, 1e-9);
  EXPECT_FALSE(p.active());
  p.h.render(kFade / 2 + 1, kFade / 2 + 1);
  EXPECT_TRUE(p.active());
}

TEST(KeyLock, AtNormalTempoTheStretchedSoundLinesUpWithThePlainOne) {
  // The stretcher's latency is accounted for: its sound is the deck's position.
  Player locked(1.0, true), plain(1.0, false);
  const auto x = capture(locked.h, 3 * kWarm);
  const auto y = capture(plain.h, 3 * kWarm);
  float diff = 0;
  for (size_t i = 0; i < x.size(); ++i) diff = std::max(diff, std::fabs(x[i] - y[i]));
  EXPECT_LT(diff, 1e-3f);
  EXPECT_TRUE(locked.active());
  EXPECT_DOUBLE_EQ(locked.d().position, plain.d().position);
}

TEST(KeyLock, EachChunkFeedsTheWholeStepsOfTheRunningSum) {
  Player p(1.0, true);
  p.h.render(kWarm + kFade + 512);
  ASSERT_TRUE(p.active());
  double before = p.d().stretch_read_pos;
  p.h.render(128, 128);
  EXPECT_DOUBLE_EQ(p.d().stretch_read_pos - before, 128.0);

  // At 1.5 after a fresh priming, two chunks of 5 frames feed 7 and 8 frames.
  p.h.send(deck_cmd::kRate, RatePayload{1.5});
  p.h.send(deck_cmd::kLoop, LoopPayload{0, 0, false});  // any loop command re-primes
  const double at = p.d().position;
  p.h.render(5, 5);
  TimeStretcher* s = p.d().stretcher.get();
  const double primed_at = at + stretch_output_latency(s) * 1.5 + stretch_input_latency(s);
  EXPECT_DOUBLE_EQ(p.d().stretch_read_pos - primed_at, 7.0);
  before = p.d().stretch_read_pos;
  p.h.render(5, 5);
  EXPECT_DOUBLE_EQ(p.d().stretch_read_pos - before, 8.0);
}

TEST(KeyLock, TempoRangeAndMotorDecideWhenItIsWanted) {
  {
    SCOPED_TRACE("2.0 is still key-locked; 2.01 fades the stretcher out over 20 ms without a click");
    Player p(2.0, true);
    p.h.render(kWarm + kFade + 512);
    EXPECT_TRUE(p.active());
    p.h.send(deck_cmd::kRate, RatePayload{2.01});
    const auto x = capture(p.h, kFade);
    EXPECT_EQ(p.d().kl_blend, 0.0);
    EXPECT_FALSE(p.d().stretch_primed);
    EXPECT_FALSE(p.active());
    // At 2.01 the plain tone is 2010 Hz: its own steepest step is 0.263.
    EXPECT_LE(largest_step(x, 0, x.size()), 0.3f * 0.425f);
  }
  {
    SCOPED_TRACE("0.49 plays varispeed");
    Player p(0.49, true);
    p.h.render(kWarm + kFade + 512);
    EXPECT_FALSE(p.d().stretch_primed);
    EXPECT_EQ(p.d().kl_blend, 0.0);
  }
  {
    SCOPED_TRACE("the start ramp runs varispeed; the stretcher is primed once it is over");
    Player p(1.08, true, false);
    p.h.render(1920, 1920);  // 40 ms
    EXPECT_EQ(p.d().start_ramp_left, 0u);
    EXPECT_FALSE(p.d().stretch_primed);
    p.h.render(1, 1);
    EXPECT_TRUE(p.d().stretch_primed);
    p.h.render(kWarm + kFade, 512);
    EXPECT_TRUE(p.active());
  }
}

TEST(KeyLock, ASeekWhileLockedCrossfadesFromTheOldSoundAndLocksAgain) {
  // Targets a quarter period apart, so that some land far from the old phase.
  for (int quarter = 0; quarter < 4; ++quarter) {
    SCOPED_TRACE(quarter);
    const double target = 3.0 + quarter / (4 * kToneHz);
    Player p(1.08, true);
    auto x = capture(p.h, kWarm + kFade + 2048);
    ASSERT_TRUE(p.active());
    const float amplitude = peak(x, x.size() - 2048, x.size());
    p.h.send(deck_cmd::kSeek, SeekPayload{false, 0, target, false});
    ASSERT_TRUE(p.d().pending_seek) << "deferred to the render";
    const auto y = capture(p.h, 3 * kWarm);
    EXPECT_FALSE(p.d().pending_seek);
    EXPECT_NEAR(p.d().position, target * kRate + 3 * kWarm * 1.08, 1e-6);
    x.insert(x.end(), y.begin(), y.end());
    const size_t seek_at = x.size() - y.size();
    EXPECT_LE(largest_step(x, seek_at - 512, x.size()), kJumpStep * amplitude);
    for (size_t i = seek_at; i < x.size(); i += 480) EXPECT_GE(peak(x, i, i + 480), 0.95f * amplitude) << i;
    EXPECT_TRUE(p.active()) << "locked again once the new priming is warm";
    EXPECT_NEAR(frequency(x, x.size() - 2048, x.size()), kToneHz, kToneHz * 0.01);
  }
}

TEST(KeyLock, TheSongsEndStopsALockedDeck) {
  Player p(1.0, true, true, sine_song(1.5));
  p.h.render(kWarm + kFade + 512);
  ASSERT_TRUE(p.active());
  const uint32_t events = p.h.events();
  p.h.render(kRate / 2, 512);
  EXPECT_EQ(p.d().position, 1.5 * kRate);
  EXPECT_FALSE(p.d().playing);
  EXPECT_TRUE(p.d().ended);
  EXPECT_EQ(p.d().kl_blend, 0.0);
  EXPECT_FALSE(p.d().stretch_primed);
  EXPECT_EQ(p.h.events(), events + 1);
}

TEST(KeyLock, ANewOutputRateRemakesEveryStretcherAndKeepsEachEffect) {
  DeckHarness h;
  h.decks->apply_command(MixerCommand::for_deck(deck_cmd::kFx, 0, FxPayload{0.6f, kFxDelay}));
  h.decks->apply_command(MixerCommand::for_deck(deck_cmd::kFx, 2, FxPayload{0.5f, kFxReverb}));
  const_cast<Deck&>(h.deck(2)).fx_rack->wet = NAN;
  const TimeStretcher* first = h.deck(0).stretcher.get();
  h.decks->set_sample_rate(48000);
  EXPECT_EQ(h.deck(0).stretcher.get(), first) << "the same rate re-makes nothing";

  std::array<const TimeStretcher*, 4> old{};
  for (size_t i = 0; i < 4; ++i) old[i] = h.deck(i).stretcher.get();
  h.decks->set_sample_rate(44100);
  for (size_t i = 0; i < 4; ++i) {
    const Deck& d = h.deck(i);
    EXPECT_NE(d.stretcher.get(), old[i]);
    EXPECT_EQ(d.stretch_rate, 44100u);
    EXPECT_EQ(d.preroll.size(), 2u * 6615 + 128);
    EXPECT_EQ(d.blend_len, 221u) << "5 ms";
    EXPECT_EQ(d.fx_rack->rate, 44100u);
  }
  EXPECT_EQ(h.deck(0).fx_rack->kind, kFxDelay);
  EXPECT_FLOAT_EQ(h.deck(0).fx_rack->wet, 0.6f);
  EXPECT_DOUBLE_EQ(h.deck(0).fx_rack->delay.delay_frames, 0.25 * 44100);
  EXPECT_EQ(h.deck(1).fx_rack->kind, kFxNone);
  EXPECT_EQ(h.deck(1).fx_rack->wet, 0.0f);
  EXPECT_EQ(h.deck(2).fx_rack->kind, kFxReverb);
  EXPECT_FLOAT_EQ(h.deck(2).fx_rack->wet, 0.35f) << "a NaN wet level";

  // Key lock at the new rate.
  h.rate = 44100;
  h.load(sine_song(), 1.0);
  h.send(deck_cmd::kKeyLock, OnPayload{true});
  h.play(1.08, true);
  h.render(44100 / 2);
  EXPECT_TRUE(h.reports->rows[0].key_lock_active.load());
}

TEST(KeyLock, ARateNoStretcherServesLeavesTheDeckVarispeed) {
  DeckHarness h;
  h.decks->set_sample_rate(20);
  EXPECT_EQ(h.deck().stretcher, nullptr);
  EXPECT_TRUE(h.deck().preroll.empty()) << "nothing sized for a rate it cannot serve";
  h.rate = 20;
  h.load(sine_song(), 1.0);
  h.send(deck_cmd::kKeyLock, OnPayload{true});
  h.play(1.08, true);
  h.render(40, 8);
  EXPECT_FALSE(h.deck().stretch_primed);
  EXPECT_EQ(h.deck().kl_blend, 0.0);
  EXPECT_TRUE(h.deck().playing);
  EXPECT_GT(h.deck().position, 1.0 * kRate);
}
