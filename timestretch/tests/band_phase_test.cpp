// Band phase propagation on hand-made band records.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "timestretch/band_phase.h"

namespace vt::ts {
namespace {

struct Bands {
  Bands(size_t channels, size_t bands, size_t fftSize = 6144, size_t interval = 1440)
      : states(channels * bands), inputs(channels * bands), rotation(bands),
        ctx{channels, bands, fftSize, interval, 1.0f, true, nullptr, nullptr, &rng, nullptr} {
    build_rotation(fftSize, interval, bands, rotation.data());
    ctx.states = states.data();
    ctx.inputs = inputs.data();
    ctx.rotation = rotation.data();
  }
  void run_block(float stretchRatio, bool analyse = true) {
    ctx.stretchRatio = stretchRatio;
    ctx.analyseInput = analyse;
    for (size_t g = 0; g < band_step_count(ctx.channels, analyse); ++g) run_band_step(ctx, g);
  }
  BandState& at(size_t c, size_t j) { return states[c * ctx.bands + j]; }

  std::vector<BandState> states;
  std::vector<BandInput> inputs;
  std::vector<Complex32> rotation;
  std::mt19937 rng{1};
  BandContext ctx;
};

void fill_random(Bands& b, size_t c, uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> d;
  for (size_t j = 0; j < b.ctx.bands; ++j) {
    b.at(c, j).previous = b.at(c, j).current;
    b.at(c, j).current = {d(gen), d(gen)};
  }
}

TEST(BandPhase, StepCountsFollowTheChannelCount) {
  EXPECT_EQ(band_step_count(2, true), 14u);
  EXPECT_EQ(band_step_count(2, false), 11u);
  EXPECT_EQ(band_step_count(1, true), 12u);
}

TEST(BandPhase, OutputKeepsEveryBandsInputMagnitude) {
  for (size_t channels : {1u, 2u, 3u}) {
    SCOPED_TRACE(channels);
    Bands b(channels, 3072);
    for (int block = 0; block < 4; ++block) {
      for (size_t c = 0; c < channels; ++c) fill_random(b, c, uint32_t(block * 10 + c));
      b.run_block(block == 0 ? 1440.0f : 1.0f);
      for (size_t c = 0; c < channels; ++c) {
        for (size_t j = 0; j < 3072; ++j) {
          ASSERT_NEAR(std::sqrt(norm(b.at(c, j).output)), std::sqrt(norm(b.at(c, j).current)), 1e-4f)
              << "block " << block << " channel " << c << " band " << j;
        }
      }
    }
  }
}

// The quieter channel follows the louder one's phase and keeps its own
// offset to it, so a stereo image stays put; identical channels stay identical.
TEST(BandPhase, FollowerChannelKeepsItsOffsetToTheReference) {
  struct Case {
    float scale, angle;
  };
  for (Case k : {Case{1.0f, 0.0f}, Case{0.5f, 0.7f}, Case{0.25f, -2.0f}}) {
    SCOPED_TRACE(k.angle);
    Bands b(2, 512);
    const Complex32 offset{k.scale * std::cos(k.angle), k.scale * std::sin(k.angle)};
    for (int block = 0; block < 3; ++block) {
      fill_random(b, 0, uint32_t(block));
      for (size_t j = 0; j < 512; ++j) {
        b.at(1, j).previous = b.at(1, j).current;
        b.at(1, j).current = b.at(0, j).current * offset;
      }
      b.run_block(block == 0 ? 1440.0f : 0.8f);
      for (size_t j = 0; j < 512; ++j) {
        Complex32 want = b.at(0, j).output * offset;
        ASSERT_NEAR(b.at(1, j).output.re, want.re, 1e-4f) << j;
        ASSERT_NEAR(b.at(1, j).output.im, want.im, 1e-4f) << j;
      }
    }
  }
}

TEST(BandPhase, SilentInputGivesSilentOutput) {
  Bands b(2, 3072);
  for (float ratio : {1440.0f, 2.0f, 1.0f, 0.5f}) {
    b.run_block(ratio);
    for (const BandState& s : b.states) {
      ASSERT_EQ(s.output.re, 0.0f);
      ASSERT_EQ(s.output.im, 0.0f);
    }
  }
}

// Above a ratio of 2 every existing lower and upper neighbour draws one
// random distance; at or below 2 the generator is never touched.
TEST(BandPhase, DrawsRandomDistancesOnlyAboveRatioTwo) {
  struct Case {
    float ratio;
    size_t draws;
  };
  const size_t bands = 300;
  for (Case c : {Case{1440.0f, 2 * (bands - 1)}, Case{2.5f, 2 * (bands - 1)}, Case{2.0f, 0}, Case{0.25f, 0}}) {
    SCOPED_TRACE(c.ratio);
    Bands b(2, bands);
    fill_random(b, 0, 1);
    fill_random(b, 1, 2);
    std::mt19937 expected = b.rng;
    expected.discard(c.draws);
    b.run_block(c.ratio);
    EXPECT_EQ(b.rng, expected);
  }
}

// Fewer bands than the harmonic distance: no term reaches outside the band
// list and every band still gets its magnitude.
TEST(BandPhase, TinyBandCountsStayInRange) {
  for (size_t bands : {1u, 2u, 4u, 6u}) {
    SCOPED_TRACE(bands);
    Bands b(2, bands, 16, 3);
    for (int block = 0; block < 3; ++block) {
      fill_random(b, 0, uint32_t(block));
      fill_random(b, 1, uint32_t(block + 7));
      b.run_block(block == 0 ? 3.0f : 1.0f);
      for (size_t c = 0; c < 2; ++c) {
        for (size_t j = 0; j < bands; ++j) {
          ASSERT_NEAR(std::sqrt(norm(b.at(c, j).output)), std::sqrt(norm(b.at(c, j).current)), 1e-4f);
        }
      }
    }
  }
}

// A block that analyses nothing repeats the last input: phases held, no
// rotation, magnitudes unchanged.
TEST(BandPhase, BlockWithoutNewInputKeepsMagnitudes) {
  Bands b(2, 1024);
  fill_random(b, 0, 3);
  fill_random(b, 1, 4);
  b.run_block(1.0f, true);
  for (int block = 0; block < 3; ++block) {
    b.run_block(1440.0f, false);
    for (size_t j = 0; j < 1024; ++j) {
      ASSERT_NEAR(std::sqrt(norm(b.at(0, j).output)), std::sqrt(norm(b.at(0, j).current)), 1e-4f);
      ASSERT_EQ(b.at(0, j).previous.re, b.at(0, j).current.re);
    }
  }
}

}  // namespace
}  // namespace vt::ts
