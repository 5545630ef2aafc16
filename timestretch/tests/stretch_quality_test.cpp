// What a listener hears: pitch kept at every speed, sounds where and as long
// as the latencies and the speed say, silence staying silence.
#include <gtest/gtest.h>

#include <cmath>

#include "timestretch/tests/signals.h"

namespace vt::ts::test {
namespace {

struct SpeedCase {
  float rate;
  double speed;
  int32_t preset = 0;
};

const SpeedCase kSpeeds[] = {{48000, 0.5}, {48000, 0.8}, {48000, 1.0},     {48000, 1.25},   {48000, 2.0},
                             {44100, 0.5}, {44100, 0.8}, {44100, 1.25},    {44100, 2.0},    {96000, 0.8},
                             {48000, 0.8, 1}, {48000, 1.25, 1}};

TEST(StretchQuality, SineKeepsItsFrequencyAndLevelAtEverySpeed) {
  const double freq = 997.0;
  for (const SpeedCase& c : kSpeeds) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz at speed " << c.speed << " preset " << c.preset);
    Handle s = make(2, c.rate, c.preset);
    const size_t out = size_t(c.rate) * 3;
    std::vector<float> in = stereo_sine(size_t(double(out) * c.speed) + 1000, freq, c.rate);
    std::vector<float> y = play(s.get(), in, 2, c.speed, out);
    ASSERT_TRUE(all_finite(y));
    for (size_t ch = 0; ch < 2; ++ch) {
      // The last two seconds: well past the fade-in after create.
      std::vector<float> tail = channel(y, 2, ch, out - 2 * size_t(c.rate));
      double f = peak_frequency(tail, c.rate);
      EXPECT_NEAR(f, freq, freq * 0.01) << "channel " << ch;
      EXPECT_NEAR(rms(tail) * std::sqrt(2.0), 0.5, 0.05) << "channel " << ch;
    }
  }
}

// A burst of sine between silences: its onset and its end come out where
// the latencies put them, so it lasts its length divided by the speed.
TEST(StretchQuality, BurstAppearsAfterTheLatenciesAndLastsItsStretchedLength) {
  for (const SpeedCase& c : kSpeeds) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz at speed " << c.speed << " preset " << c.preset);
    for (int32_t spread : {0, 1}) {
      SCOPED_TRACE(spread ? "spread" : "not spread");
      Handle s = make(2, c.rate, c.preset, spread);
      const double inLat = stretch_input_latency(s.get());
      const double outLat = stretch_output_latency(s.get());
      const size_t pre = 3000, len = size_t(c.rate);
      std::vector<float> burst = stereo_sine(len, 1000.0, c.rate);
      std::vector<float> in(pre * 2, 0.0f);
      in.insert(in.end(), burst.begin(), burst.end());
      const size_t out = size_t(double(pre + len) / c.speed + outLat + c.rate);
      std::vector<float> y = play(s.get(), in, 2, c.speed, out);

      // Envelope by short RMS windows; the burst is where it exceeds half level.
      std::vector<float> left = channel(y, 2, 0);
      const size_t win = 96;
      long rise = -1, fall = -1;
      for (size_t k = 0; k + win < left.size(); k += 8) {
        std::vector<float> part(left.begin() + long(k), left.begin() + long(k + win));
        if (rms(part) * std::sqrt(2.0) > 0.25) {
          if (rise < 0) rise = long(k + win / 2);
          fall = long(k + win / 2);
        }
      }
      double wantRise = (double(pre) + inLat) / c.speed + outLat;
      double wantFall = (double(pre + len) + inLat) / c.speed + outLat;
      // A latency off by one interval (the spread lag) or by half a block is
      // well outside this.
      double tol = 0.25 * double(s->stft.interval);
      EXPECT_NEAR(double(rise), wantRise, tol);
      EXPECT_NEAR(double(fall), wantFall, tol);
    }
  }
}

}  // namespace
}  // namespace vt::ts::test
