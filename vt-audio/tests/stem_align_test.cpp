// Stem alignment against generated songs: four stems that sum to the song,
// shifted, at another rate, or too short to measure.
#include "vt-audio/stems/stem_align.h"
#include "vt-audio/stems/stem_align_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include <nlohmann/json.hpp>

using namespace vt::audio;

namespace {

// Noise-like music: a fixed pseudo-random signal, so every lag is unique.
float music(double t_sec) {
  // The amplitudes add up to 0.45, so at scale 1 a sample stays within about 14745 and the cast to
  // 16 bits in make_track can't overflow.
  return static_cast<float>(0.2 * std::sin(2 * M_PI * 220 * t_sec) + 0.15 * std::sin(2 * M_PI * 331.7 * t_sec * (1 + 0.1 * std::sin(t_sec))) +
                            0.1 * std::sin(2 * M_PI * 1234.5 * t_sec + 3 * std::sin(7 * t_sec)));
}

// Frame i holds the music at i / rate / stretch - delay_sec: a positive delay makes the track
// late, a stretch above 1 makes it run long. At 44100 Hz with a delay of 0.01 s, frame 441 holds
// the music's time 0.
std::shared_ptr<TrackAudio> make_track(uint32_t rate, uint64_t frames, double delay_sec, float scale, double stretch = 1.0) {
  auto t = TrackAudio::make(rate, frames, frames);
  for (uint64_t i = 0; i < frames; ++i) {
    const double ts = static_cast<double>(i) / rate / stretch - delay_sec;
    const auto v = static_cast<int16_t>(std::lround(music(ts) * scale * 32767.0f));
    // Going through uint16_t keeps a negative sample from sign-extending into the upper half: -1
    // packs as 0xFFFF in each channel.
    const auto u = static_cast<uint16_t>(v);
    t->frames[i] = static_cast<uint32_t>(u) | (static_cast<uint32_t>(u) << 16);
  }
  // The track is marked fully decoded, since no decoder thread will fill it later.
  t->decoded.store(frames);
  t->finished.store(true);
  return t;
}

// Four equal stems at a quarter of the level add up to the song, apart from rounding.
std::array<std::shared_ptr<TrackAudio>, 4> quarter_stems(uint32_t rate, uint64_t frames, double delay_sec) {
  std::array<std::shared_ptr<TrackAudio>, 4> s;
  for (auto& x : s) x = make_track(rate, frames, delay_sec, 0.25f);
  return s;
}

}  // namespace

TEST(StemAlign, MeasuresOffsetAndSnapsToWholeFrames) {
  struct Case {
    double delay_sec;
    double offset_frames;
  } cases[] = {{0.0, 0.0}, {441.0 / 44100, 441.0}, {-0.05, -2205.0}};
  for (const auto& c : cases) {
    const uint64_t n = 44100 * 20;
    auto song = make_track(44100, n, 0.0, 1.0f);
    auto stems = quarter_stems(44100, n, c.delay_sec);
    const auto a = align_stems(*song, stems, {n, n, n, n});
    EXPECT_FALSE(a.nominal);
    EXPECT_EQ(a.offset, c.offset_frames) << c.delay_sec;
    EXPECT_EQ(a.ratio, 1.0);
    // One millisecond is 44.1 frames, so 441 frames must read as 10 ms.
    EXPECT_NEAR(a.offset_ms, c.offset_frames / 44.1, 1e-9);
    EXPECT_GT(a.corr, 0.99);
    EXPECT_LE(a.corr, 1.0);
    ASSERT_EQ(a.windows.size(), 7u);
    for (const auto& w : a.windows) EXPECT_TRUE(w.used);
  }
}

TEST(StemAlign, OtherRateKeepsTheNominalRatioWithoutSnap) {
  const uint64_t n = 44100 * 20;
  auto song = make_track(44100, n, 0.0, 1.0f);
  auto stems = quarter_stems(48000, 48000 * 20, 0.01);
  const auto a = align_stems(*song, stems, {48000 * 20, 48000 * 20, 48000 * 20, 48000 * 20});
  EXPECT_FALSE(a.nominal);
  EXPECT_NEAR(a.offset_ms, 10.0, 0.05);
  // The ratio counts stem frames for each song frame, here about 1.0884.
  EXPECT_NEAR(a.ratio, 48000.0 / 44100.0, 1e-6);
  EXPECT_NEAR(a.drift_ppm, 0.0, 5.0);
  EXPECT_EQ(alignment_report(a)["stemRate"], 48000);
}

TEST(StemAlign, TooShortOrSilentIsNominal) {
  for (uint64_t n : {uint64_t{0}, uint64_t{8209}}) {
    auto song = make_track(44100, n, 0.0, 1.0f);
    auto stems = quarter_stems(44100, n, 0.0);
    const auto a = align_stems(*song, stems, {n, n, n, n});
    EXPECT_TRUE(a.nominal) << n;
    EXPECT_TRUE(a.windows.empty()) << n;
    EXPECT_EQ(a.ratio, 1.0);
  }
  const uint64_t n = 44100 * 5;
  auto song = make_track(44100, n, 0.0, 1.0f);
  auto silent = quarter_stems(44100, n, 0.0);
  // Only the samples are cleared. The decoded count stays at n, so the stems are silent rather
  // than short.
  for (auto& s : silent) std::fill(s->frames.get(), s->frames.get() + n, 0u);
  const auto a = align_stems(*song, silent, {n, n, n, n});
  EXPECT_TRUE(a.nominal);
  EXPECT_TRUE(a.windows.empty());
}

TEST(StemAlign, MeasuresDriftWithinAFractionOfAFrame) {
  // Stems running 100 ppm long and 5 ms late against the song.
  const uint64_t n = 44100 * 60;
  auto song = make_track(44100, n, 0.0, 1.0f);
  std::array<std::shared_ptr<TrackAudio>, 4> stems;
  // At 100 ppm, 60 s grow by about 265 frames and the delay adds 221, so 10000 extra frames hold
  // the whole stretched song.
  for (auto& x : stems) x = make_track(44100, n + 10000, 0.005, 0.25f, 1.0001);
  const uint64_t m = n + 10000;
  const auto a = align_stems(*song, stems, {m, m, m, m});
  EXPECT_FALSE(a.nominal);
  EXPECT_NEAR(a.drift_ppm, 100.0, 2.0);
  // The song's start lies at delay * rate * stretch in the stem, about 220.52 frames, so the
  // offset is expected in stem frames and not rounded.
  EXPECT_NEAR(a.offset, 0.005 * 44100 * 1.0001, 0.5);
  EXPECT_LT(a.residual_ms, 0.5);
}
