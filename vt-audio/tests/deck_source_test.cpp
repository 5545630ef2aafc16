// Reading a deck's source: the interpolated song frame, the stems sum, the
// song-to-stems blend and the stem probe.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "vt-audio/tests/deck_harness.h"

using namespace vt::audio;
using namespace vt::audio::testing;

namespace {

// Frame i holds i x 100 on the left and -(i x 100) on the right.
std::shared_ptr<TrackAudio> ramp(uint64_t frames, int16_t scale = 100) {
  return make_song(48000, frames, [scale](uint64_t i) {
    const auto v = static_cast<int16_t>(static_cast<int64_t>(i) * scale);
    return std::pair<int16_t, int16_t>{v, static_cast<int16_t>(-v)};
  });
}

float at(int64_t frame) { return static_cast<float>(frame * 100) / 32768.0f; }

std::shared_ptr<DeckStems> four_stems(std::array<int16_t, 4> levels, uint64_t frames = 1000) {
  auto s = std::make_shared<DeckStems>();
  for (size_t i = 0; i < 4; ++i) {
    s->stems[i] = level_song(48000, frames, levels[i]);
    s->frames[i] = frames;
  }
  return s;
}

}  // namespace

TEST(DeckSource, InterpolatedFramesAndSilenceOutsideTheSong) {
  auto song = ramp(100);
  struct Case {
    double position;
    uint64_t available;
    float left;
  };
  const Case cases[] = {
      {10.0, 100, at(10)},
      {10.5, 100, at(10) + 0.5f * (at(11) - at(10))},  // a straight line stays straight
      {-5.0, 100, 0.0f},
      {100.0, 100, 0.0f},
      {99.0, 50, 0.0f},  // beyond what is available
      {std::numeric_limits<double>::quiet_NaN(), 100, 0.0f},  // reads frame 0
      {1e300, 100, 0.0f},
      {-1e300, 100, 0.0f},
  };
  for (const Case& c : cases) {
    const auto f = read_deck_frame(*song, c.position, c.available);
    EXPECT_NEAR(f[0], c.left, 1e-6) << c.position;
    EXPECT_NEAR(f[1], -c.left, 1e-6) << c.position;
  }
  // The frame before 0 reads as silence: position 0.5 bends toward it.
  const float edge = read_deck_frame(*song, 0.5, 100)[0];
  EXPECT_NEAR(edge, catmull_rom(0.0f, 0.0f, at(1), at(2), 0.5f), 1e-7);
}

// A run read gives read_deck_frame's bits at every step, at the song's edges,
// past what is decoded and across a loop's wrap.
TEST(DeckSource, RunReadMatchesFrameByFrameReads) {
  auto song = make_song(48000, 400, [](uint64_t i) {
    const auto v = static_cast<int16_t>((i * 2654435761u) >> 16);
    return std::pair<int16_t, int16_t>{v, static_cast<int16_t>(~v)};
  });
  struct Case {
    double start, step;
    uint64_t available;
    RunLoop loop;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {-4.3, 0.37, 400, {false, 0, 0}},  // into the song from before its start
      {380.2, 1.013, 400, {false, 0, 0}},  // out past its end
      {180.0, 2.0, 200, {false, 0, 0}},    // past what is decoded
      {100.9, 1.25, 400, {true, 50.5, 130.25}},
      {nan, 1.0, 400, {false, 0, 0}},
      {1e300, 1.0, 400, {false, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    std::vector<float> run(2 * 64);
    const double end = read_deck_run(*song, c.available, c.start, c.step, c.loop, 64, run.data());
    double p = c.start;
    for (size_t k = 0; k < 64; ++k) {
      const auto f = read_deck_frame(*song, p, c.available);
      EXPECT_EQ(std::bit_cast<uint32_t>(run[2 * k]), std::bit_cast<uint32_t>(f[0])) << k;
      EXPECT_EQ(std::bit_cast<uint32_t>(run[2 * k + 1]), std::bit_cast<uint32_t>(f[1])) << k;
      p += c.step;
      if (c.loop.on && p >= c.loop.out) p += c.loop.in - c.loop.out;
    }
    EXPECT_EQ(std::bit_cast<uint64_t>(end), std::bit_cast<uint64_t>(p));
  }
}

TEST(DeckSource, StemsSumTheirGainsAndBlendWithTheSong) {
  auto song = level_song(48000, 1000, 1000);
  auto stems = four_stems({100, 200, 300, 400});
  const float u = 1.0f / 32768.0f;
  StemMix off;
  StemMix full;
  full.start_gains = full.end_gains = {1, 1, 1, 1};
  full.mix_start = full.mix_end = 1.0f;
  full.enabled = true;
  StemMix half = full;
  half.mix_start = half.mix_end = 0.5f;
  StemMix silent = full;
  silent.start_gains = silent.end_gains = {0, 0, 0, 0};
  StemMix ramping = full;
  ramping.start_gains = {0, 0, 0, 0};
  ramping.mix_start = 0.0f;
  StemMix nan_gain = full;
  nan_gain.start_gains = nan_gain.end_gains = {std::nanf(""), 0, 0, 0};
  struct Case {
    const char* name;
    const StemMix& mix;
    float t;
    float want;  // left, in units of one 16-bit step
  };
  const Case cases[] = {
      {"stems not enabled: the song", off, 0.0f, 1000},
      {"mix 1: the stems only", full, 0.0f, 1000},
      {"half way", half, 0.0f, 1000},
      {"all gains 0: silence", silent, 0.0f, 0},
      {"ramps place the frame by t", ramping, 0.5f, 0.5f * 1000 * 0.5f + 0.5f * 1000},
  };
  for (const Case& c : cases) {
    const auto f = read_source_frame(*song, 1000, stems.get(), c.mix, c.t, 10.0, nullptr, nullptr);
    EXPECT_NEAR(f[0], c.want * u, 1e-6) << c.name;
  }
  EXPECT_TRUE(std::isnan(read_stems_frame(*stems, 10.0, nan_gain.end_gains)[0])) << "a NaN gain is read";

  // At mix 1 the song is not read at all: a song without frames changes nothing.
  TrackAudio empty;
  EXPECT_NEAR(read_source_frame(empty, 0, stems.get(), full, 0.0f, 10.0, nullptr, nullptr)[0], 1000 * u, 1e-6);

  // Stems shorter than the song read as silence past their end; the stems'
  // own position follows the alignment.
  auto short_stems = four_stems({100, 0, 0, 0}, 20);
  EXPECT_EQ(read_stems_frame(*short_stems, 30.0, {1, 1, 1, 1})[0], 0.0f);
  short_stems->offset = -20.0;
  EXPECT_NEAR(read_stems_frame(*short_stems, 30.0, {1, 1, 1, 1})[0], 100 * u, 1e-7);
}

TEST(DeckSource, TheProbeComparesTheSongWithItsStemsAtUnity) {
  auto song = level_song(48000, 1000, 1000);
  auto stems = four_stems({250, 250, 250, 240});
  std::optional<float> probe = 0.0f;
  uint64_t count = 0;
  StemMix off;
  const auto f = read_source_frame(*song, 1000, stems.get(), off, 0.0f, 5.0, &probe, &count);
  EXPECT_NEAR(f[0], 1000.0f / 32768, 1e-7) << "the probe leaves the result alone";
  EXPECT_NEAR(*probe, 10.0f / 32768, 1e-7);
  EXPECT_EQ(count, 1u);

  // Through the deck: the row reports the largest difference and the frames compared.
  DeckHarness h;
  h.load(level_song(48000, 48000, 1000), 0, 3);
  h.give(deck_cmd::kStems, StemsPayload{{1, 1, 1, 1}, 3, 20, false}, four_stems({250, 250, 250, 240}, 48000));
  h.send(deck_cmd::kStemProbe, OnPayload{true});
  h.play(1.0, true);
  h.render(1000, 500);
  EXPECT_EQ(h.reports->rows[0].stem_probe_frames.load(), 1000u);
  EXPECT_NEAR(h.reports->rows[0].stem_probe_max.load(), 10.0f / 32768, 1e-7);
  EXPECT_EQ(h.reports->rows[0].stem_state.load(), 1u << 31) << "stems loaded, mix 0";
}

TEST(DeckSource, StemMixAndGainsRampOnTheDeck) {
  DeckHarness h;
  h.load(level_song(48000, 48000, 1000), 0, 3);
  h.give(deck_cmd::kStems, StemsPayload{{1, 1, 1, 1}, 3, 20, true}, four_stems({100, 100, 100, 100}, 48000));
  EXPECT_EQ(h.deck().stem_mix_target, 1.0f);
  EXPECT_FLOAT_EQ(h.deck().stem_mix_step, 1.0f / 960);
  h.play(1.0, true);
  h.render(480, 480);
  EXPECT_FLOAT_EQ(h.deck().stem_mix, 0.5f);
  h.render(960, 480);
  EXPECT_EQ(h.deck().stem_mix, 1.0f) << "never past its target";
  h.send(deck_cmd::kStemGains, StemGainsPayload{{0, 0, 0, 0}, 0});
  EXPECT_EQ(h.deck().stem_ramp_left, 1u) << "a 0 ms ramp still takes a frame";
  h.render(1, 1);
  EXPECT_EQ(h.deck().stem_gains[0], 0.0f);
  h.render(8192, 8192);
  EXPECT_EQ(h.master[0], 0.0f) << "all stems at 0 are silent";
}
