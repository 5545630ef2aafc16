// Holds the stretcher's output to the exact bits it had when these checksums
// were taken, so that work on its speed cannot move a single sample: every
// plan shape of the transform (times 3, times 5, a pure power of two), the
// speeds a deck plays at, a seek, the random band distances below half speed,
// a silence and a reset, over a music-like signal.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "timestretch/complex_fft.h"
#include "timestretch/real_transform.h"
#include "timestretch/tests/music_signal.h"
#include "timestretch/tests/signals.h"

namespace vt::ts::test {
namespace {

// FNV-1a over the floats' bit patterns.
struct Checksum {
  uint64_t h = 1469598103934665603ull;
  void add(const float* v, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      uint32_t bits;
      std::memcpy(&bits, &v[i], sizeof bits);
      for (int b = 0; b < 4; ++b) {
        h ^= (bits >> (8 * b)) & 0xffu;
        h *= 1099511628211ull;
      }
    }
  }
};

// The music-like signal with noise from a fixed generator.
std::vector<float> music(size_t frames, double rate, size_t channels) {
  uint32_t lcg = 12345;
  return music_like(frames, rate, channels, [&] {
    lcg = lcg * 1664525u + 1013904223u;
    return (float(lcg >> 8) / 16777216.0f - 0.5f) * 0.02f;
  });
}

// Plays the signal on from a running position the way a deck feeds its
// stretcher: 128-frame output calls, the input due at the speed.
struct Player {
  TimeStretcher* s;
  const std::vector<float>& signal;
  size_t channels;
  double pos = 0.0;
  double due = 0.0;
  Checksum sum;
  std::vector<float> out = std::vector<float>(128 * channels);

  const float* at(double frame) const {
    size_t frames = signal.size() / channels;
    return signal.data() + (size_t(frame) % (frames - 20000)) * channels;
  }
  void play(double speed, size_t calls) {
    for (size_t k = 0; k < calls; ++k) {
      due += 128.0 * speed;
      int32_t take = int32_t(due);
      due -= take;
      stretch_process(s, at(pos), take, out.data(), 128);
      pos += take;
      sum.add(out.data(), out.size());
    }
  }
  // Calls with silent input, long enough for the pass-through.
  void silence(size_t calls) {
    std::vector<float> zeros(256 * channels, 0.0f);
    for (size_t k = 0; k < calls; ++k) {
      stretch_process(s, zeros.data(), 128, out.data(), 128);
      sum.add(out.data(), out.size());
    }
  }
  void seek(double to, double speed) {
    pos = to;
    stretch_seek(s, at(pos - 7200), 7200, speed);
  }
};

struct Config {
  float rate;
  uint32_t channels;
  int32_t preset, spread;
  uint64_t expected;
};

TEST(StretchOutput, StaysBitForBitWhatItWas) {
  const Config configs[] = {
      {48000, 2, 0, 1, 0x6c385917dab64de0ull},  // the deck's stretcher: transform of 3 x 1024 points
      {40000, 2, 0, 0, 0xf584fef9df43cbb5ull},  // 5 x 512, all work at the block start
      {32000, 1, 1, 1, 0xd8005aadf33494b4ull},  // 2048, with the radix-2 pass
  };
  for (const Config& c : configs) {
    SCOPED_TRACE(c.rate);
    std::vector<float> signal = music(size_t(c.rate) * 6, c.rate, c.channels);
    Handle s = make(c.channels, c.rate, c.preset, c.spread);
    s->seed_random(3);
    Player p{s.get(), signal, c.channels, 0.0, 0.0, {}};
    const size_t second = size_t(c.rate) / 128;
    for (double speed : {0.8, 1.0, 1.013, 1.25, 2.0}) p.play(speed, second / 2);
    p.seek(3.3 * c.rate, 1.1);
    p.play(1.1, second / 2);
    p.play(0.45, second / 2);  // the band steps draw random distances
    p.silence(second / 2);  // passes the input through, then starts afresh
    p.play(1.0, second / 4);
    stretch_reset(s.get());
    p.play(1.0, second / 2);
    EXPECT_EQ(p.sum.h, c.expected) << std::hex << "0x" << p.sum.h;
  }
}

// The transforms alone, for every plan shape and both directions, so that a
// change shows in the transform that made it.
TEST(TransformOutput, StaysBitForBitWhatItWas) {
  Checksum complexSum, realSum;
  for (size_t odd : {1, 3, 5}) {
    for (size_t pow2 = 1; pow2 <= 4096; pow2 *= 2) {
      size_t m = odd * pow2;
      std::vector<float> re = music(m, 8000, 1), im = music(m + 17, 8000, 1);
      ComplexFft fft(m);
      std::vector<float> outRe(m), outIm(m);
      for (bool inverse : {false, true}) {
        fft.transform({re.data(), im.data() + 17}, {outRe.data(), outIm.data()}, inverse);
        complexSum.add(outRe.data(), m);
        complexSum.add(outIm.data(), m);
      }
    }
  }
  for (size_t n : {4u, 8u, 24u, 40u, 64u, 4096u, 5120u, 6144u}) {
    RealTransform t(n);
    std::vector<float> x = music(n, 11025, 1), back(n);
    std::vector<Complex32> bins(n / 2);
    t.forward(x.data(), bins.data());
    t.inverse(bins.data(), back.data());
    realSum.add(reinterpret_cast<const float*>(bins.data()), n);
    realSum.add(back.data(), n);
  }
  EXPECT_EQ(complexSum.h, 0x33aa139570bfbad6ull) << std::hex << "0x" << complexSum.h;
  EXPECT_EQ(realSum.h, 0x52b94cd6a2b68ce6ull) << std::hex << "0x" << realSum.h;
}

}  // namespace
}  // namespace vt::ts::test
