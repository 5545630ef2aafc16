// The preview's sinc resampling: exact output counts, a clean passband, a
// deep stop band, and pass-through when the rates already match.
#include "vt-audio/preview/preview_resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

using namespace vt::audio;

namespace {

// Feeds `frames` of a sine (amplitude 0.5) in packets of `packet` frames,
// resampling after each, then flushes. Returns interleaved output.
std::vector<float> resample_sine(uint32_t in_rate, uint32_t out_rate, double hz, uint64_t frames, size_t packet) {
  PreviewResampler r(in_rate, out_rate);
  std::vector<float> out;
  for (uint64_t i = 0; i < frames; ++i) {
    const auto v = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / in_rate));
    r.append(v, -v);
    if ((i + 1) % packet == 0) {
      auto part = resample_preview(r, false);
      out.insert(out.end(), part.begin(), part.end());
    }
  }
  auto tail = resample_preview(r, true);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// Level in dB (re. amplitude 0.5) of what is left of the left channel over
// [from, to) after removing the best-fitting sine at `hz`.
double residual_db(const std::vector<float>& inter, uint32_t rate, double hz, size_t from, size_t to) {
  double ss = 0, sc = 0, cc = 0, xs = 0, xc = 0;
  for (size_t i = from; i < to; ++i) {
    const double t = 2 * std::numbers::pi * hz * static_cast<double>(i) / rate;
    const double s = std::sin(t), c = std::cos(t), x = inter[2 * i];
    ss += s * s; cc += c * c; sc += s * c; xs += x * s; xc += x * c;
  }
  const double det = ss * cc - sc * sc;
  const double a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
  double e = 0;
  for (size_t i = from; i < to; ++i) {
    const double t = 2 * std::numbers::pi * hz * static_cast<double>(i) / rate;
    const double d = inter[2 * i] - (a * std::sin(t) + b * std::cos(t));
    e += d * d;
  }
  const double rms = std::sqrt(e / static_cast<double>(to - from));
  return 20 * std::log10(rms / (0.5 / std::sqrt(2.0)) + 1e-30);
}

double rms_db(const std::vector<float>& inter, size_t from, size_t to) {
  double e = 0;
  for (size_t i = from; i < to; ++i) e += static_cast<double>(inter[2 * i]) * inter[2 * i];
  return 20 * std::log10(std::sqrt(e / static_cast<double>(to - from)) / (0.5 / std::sqrt(2.0)) + 1e-30);
}

}  // namespace

TEST(PreviewResampler, DeliversExactlyTheRoundedCountWhateverThePacketing) {
  struct Case {
    uint32_t in, out;
    uint64_t frames;
    size_t packet;
  } cases[] = {
      {44100, 48000, 44100, 1152},  // a second of mp3 packets
      {44100, 48000, 1000, 4096},   // less than one chunk in all
      {44100, 48000, 1, 1},
      {48000, 44100, 48000, 1024},
      {22050, 48000, 10007, 333},
      {96000, 44100, 5000, 700},
      {44100, 48000, 0, 1},
  };
  for (const auto& c : cases) {
    const auto out = resample_sine(c.in, c.out, 440, c.frames, c.packet);
    const auto expected = static_cast<uint64_t>(std::llround(static_cast<double>(c.frames) * c.out / c.in));
    EXPECT_EQ(out.size(), 2 * expected) << c.in << " -> " << c.out << ", " << c.frames << " frames";
  }
}

TEST(PreviewResampler, SineUpsampledTo48kStaysCleanAndInTime) {
  const auto out = resample_sine(44100, 48000, 1000, 44100, 1152);
  ASSERT_EQ(out.size(), 2u * 48000);
  // Away from the edges everything but the 1 kHz tone (images, aliasing,
  // interpolation error) stays below -90 dB (about -140 measured); the tone keeps its phase, so
  // the delay skip lined output frame 0 up with input frame 0.
  const double rest_db = residual_db(out, 48000, 1000, 2000, 46000);
  EXPECT_LT(rest_db, -90.0);
  RecordProperty("residual_db", std::to_string(rest_db));
  for (size_t i = 2000; i < 46000; i += 997) {
    const double want = 0.5 * std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(i) / 48000);
    EXPECT_NEAR(out[2 * i], want, 1e-4) << "frame " << i;
    EXPECT_FLOAT_EQ(out[2 * i + 1], -out[2 * i]);
  }
}

TEST(PreviewResampler, StopBandAboveTheNewNyquistIsRejectedWhenDownsampling) {
  // 23 kHz lies above 44.1 kHz's Nyquist: it must not alias down (about
  // -84 dB measured, 2 kHz past the cut-off).
  const auto out = resample_sine(48000, 44100, 23000, 48000, 1024);
  ASSERT_EQ(out.size(), 2u * 44100);
  const double alias_db = rms_db(out, 2000, 42000);
  EXPECT_LT(alias_db, -80.0);
  RecordProperty("alias_db", std::to_string(alias_db));
  // A passband tone keeps its level.
  const auto pass = resample_sine(48000, 44100, 5000, 48000, 1024);
  EXPECT_NEAR(rms_db(pass, 2000, 42000), 0.0, 0.05);
}

TEST(PreviewResampler, EqualRatesPassThroughWithoutDelay) {
  PreviewResampler r(48000, 48000);
  EXPECT_FALSE(r.sinc.has_value());
  r.append(0.25f, -0.5f);
  r.append(1.0f, 0.0f);
  EXPECT_EQ(resample_preview(r, false), (std::vector<float>{0.25f, -0.5f, 1.0f, 0.0f}));
  EXPECT_TRUE(resample_preview(r, true).empty());
}

TEST(SincResampler, RefusesBadRatiosAndOversizedInput) {
  for (double bad : {0.0, -1.0, std::nan(""), HUGE_VAL}) EXPECT_FALSE(SincResampler::create(bad).ok()) << bad;
  auto r = SincResampler::create(1.5);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->output_delay(), 96u);
  std::vector<float> big(2048);
  const float* in[2] = {big.data(), big.data()};
  std::vector<std::vector<float>> out;
  EXPECT_FALSE(r->process(in, 2048, out).ok());
}
