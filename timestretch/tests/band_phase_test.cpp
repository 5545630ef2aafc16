// Band phase propagation on hand-made band records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "timestretch/band_phase.h"

namespace vt::ts {
namespace {

// The band steps as first written, one sweep per step and one band at a
// time, which the library's own steps must match bit for bit.
namespace plain {

// Keeps the divisions defined when a band is exactly silent, and is also the floor at or below
// which a squared magnitude counts as too small.
constexpr float kTiny = 1e-15f;
// The frequency sweep is cut into this many shares. They must run in ascending order, because each
// band builds on outputs that lower bands have already settled.
constexpr size_t kFrequencySteps = 8;

// Output and previous input turn by the same factor, so the phase difference between them, which
// predict_along_time carries forward, stays as it was.
void rotate_channel(const BandContext& ctx, size_t c) {
  BandState* s = ctx.states + c * ctx.bands;
  const Complex32* factor = ctx.rotation;
  for (size_t j = 0; j < ctx.bands; ++j) {
    s[j].output = s[j].output * factor[j];
    s[j].previous = s[j].previous * factor[j];
  }
}

// Has to run before predict_along_time, which copies these energies into the input records that
// the frequency sweep later scales by.
void compute_energy(const BandContext& ctx) {
  size_t total = ctx.channels * ctx.bands;
  for (size_t i = 0; i < total; ++i) {
    const Complex32& v = ctx.states[i].current;
    ctx.states[i].energy = v.im * v.im + v.re * v.re;
  }
}

// Carries each band's phase on by the change between its previous and current input. If the two
// are equal, p is real and the phase is held.
void predict_along_time(const BandContext& ctx, size_t c) {
  BandState* s = ctx.states + c * ctx.bands;
  BandInput* in = ctx.inputs + c * ctx.bands;
  for (size_t j = 0; j < ctx.bands; ++j) {
    // Read before the next line overwrites the record: this is still the energy of the block
    // before.
    float prevEnergy = in[j].energy;
    in[j] = {s[j].energy, s[j].current.re, s[j].current.im};
    Complex32 p = s[j].current * conj(s[j].previous);
    Complex32 advanced = s[j].output * p;
    // Dividing by the larger energy keeps a sudden change of level from inflating the prediction.
    // With energies 4 now and 1 before and an output of magnitude 1, the product has magnitude 2
    // and the result 0.5.
    float denom = std::max(s[j].energy, prevEnergy) + kTiny;
    s[j].output = {advanced.re / denom, advanced.im / denom};
  }
}

// A prediction too small to carry a phase (or one that overflowed) falls
// back to the input value itself.
bool usable(float squared) { return squared > kTiny && std::isfinite(squared); }

// Settles the output of one share of the bands. For each band the loudest channel gets a phase
// from up to four neighbours, then the magnitude of its input, and the other channels are placed
// relative to it. Outputs below the band are already final for this block, while those above still
// hold the prediction along time, so the sweep direction matters.
void predict_along_frequency(const BandContext& ctx, size_t q) {
  const size_t B = ctx.bands;
  const size_t C = ctx.channels;
  const long bands = static_cast<long>(B);
  // Distance in bands to the far neighbours, for example 6144 / 1440 = 4.27, which rounds to 4.
  const long hn = std::lround(static_cast<float>(ctx.fftSize) / static_cast<float>(ctx.interval));
  const float f = std::max(0.5f, ctx.stretchRatio);
  const bool random = f > 2.0f;
  // Draws lie between 4 - f and f, so they centre on 2 whatever the ratio: f = 2.5 gives 1.5 to
  // 2.5.
  const float g0 = 4.0f - f;
  auto draw = [&]() -> float {
    if (!random) return f;
    // Dropping 8 of the 32 bits leaves 24, which a float holds exactly. The factor below is 2 to
    // the power -24 and brings the value into 0 up to but not including 1.
    float w = static_cast<float>((*ctx.rng)() >> 8);
    return g0 + (w * 5.9604645e-8f) * (f - g0);
  };

  // The integer bounds meet without gaps or overlaps, and a share may be empty. With 6 bands,
  // share 0 is 0 to 0, share 1 is 0 to 1, and share 7 ends at 6.
  size_t first = q * B / kFrequencySteps;
  size_t last = (q + 1) * B / kFrequencySteps;
  for (size_t uj = first; uj < last; ++uj) {
    const long j = static_cast<long>(uj);
    size_t r = 0;
    // The comparison is strict, so on equal energy the lower channel stays the reference.
    for (size_t c = 1; c < C; ++c) {
      if (ctx.inputs[c * B + uj].energy > ctx.inputs[r * B + uj].energy) r = c;
    }
    BandState* sr = ctx.states + r * B;
    const BandInput& ir = ctx.inputs[r * B + uj];
    const Complex32 cur{ir.re, ir.im};
    // The reference channel's input at a real band position, linearly
    // interpolated; bands outside the range read as zero.
    auto at = [&](float x) -> Complex32 {
      float fl = std::floor(x);
      Complex32 lo{}, hi{};
      // The range is tested as a float before the cast, since positions can be far below zero at
      // high ratios and converting a negative float to size_t is undefined.
      if (fl >= 0.0f && fl < float(bands)) lo = sr[static_cast<size_t>(fl)].current;
      if (fl + 1.0f >= 0.0f && fl + 1.0f < float(bands)) hi = sr[static_cast<size_t>(fl + 1.0f)].current;
      return lo + (hi - lo) * (x - fl);
    };

    Complex32 sum{};
    if (j >= 1) {
      float d = draw();
      // Adds the input's phase step from position j - d up to j to the lower neighbour's output.
      // At d = 1 that is exactly the step between the two bands.
      sum = sum + sr[uj - 1].output * cur * conj(at(float(j) - d));
      // Reuses the same draw, scaled by the distance, so a band takes at most one random number
      // per side.
      if (j >= hn) sum = sum + sr[uj - hn].output * cur * conj(at(float(j) - float(hn) * d));
    }
    // Signed arithmetic matters here and in the test for the far neighbour: with 4 bands and a
    // distance of 5 the limit is -1 and the term is skipped instead of wrapping round.
    if (j < bands - 1) {
      float u = draw();
      Complex32 cur1 = sr[uj + 1].current;
      sum = sum + sr[uj + 1].output * at(float(j + 1) - u) * conj(cur1);
      if (j < bands - hn) {
        Complex32 curH = sr[uj + hn].current;
        sum = sum + sr[uj + hn].output * at(float(j + hn) - float(hn) * u) * conj(curH);
      }
    }
    float sumNorm = norm(sum);
    if (!usable(sumNorm)) {
      sum = cur;
      // The added constant makes a silent band come out as 0 instead of 0 / 0.
      sumNorm = norm(cur) + kTiny;
    }
    // The sum supplies only the phase; the magnitude comes from the input. With energy 4 and a
    // squared sum of 16 the factor is 0.5, which takes magnitude 4 down to 2.
    sr[uj].output = sum * std::sqrt(ir.energy / sumNorm);

    for (size_t k = 0; k < C; ++k) {
      if (k == r) continue;
      BandState& sk = ctx.states[k * B + uj];
      // The reference's output turned by the input phase difference between this channel and the
      // reference.
      Complex32 t = sr[uj].output * sk.current * conj(cur);
      float tNorm = norm(t);
      if (!usable(tNorm)) {
        t = sk.current;
        tNorm = norm(sk.current) + kTiny;
      }
      sk.output = t * std::sqrt(ctx.inputs[k * B + uj].energy / tNorm);
    }
  }
}

// Must come last in a block, since predict_along_time still needs the older input.
void store_current(const BandContext& ctx) {
  size_t total = ctx.channels * ctx.bands;
  for (size_t i = 0; i < total; ++i) ctx.states[i].previous = ctx.states[i].current;
}

// Maps a step number to its work. With two channels and new input, 0 and 1 rotate, 2 takes
// energies, 3 and 4 predict along time, 5 to 12 sweep the frequencies and 13 stores. Without new
// input the rotations and the store drop out and the rest move down.
void run_plain_step(const BandContext& ctx, size_t g) {
  const size_t C = ctx.channels;
  if (ctx.analyseInput) {
    if (g < C) return rotate_channel(ctx, g);
    g -= C;
  }
  if (g == 0) return compute_energy(ctx);
  g -= 1;
  if (g < C) return predict_along_time(ctx, g);
  g -= C;
  if (g < kFrequencySteps) return predict_along_frequency(ctx, g);
  g -= kFrequencySteps;
  if (ctx.analyseInput && g == 0) store_current(ctx);
}


}  // namespace plain

// Owns the band records, rotation factors and generator that its context points into. A copy's
// context would still point at the source's members, so the tests pass it by reference or pointer.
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
  // Records lie channel after channel, so band j of channel c sits at c * bands + j.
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
  // Two rotations, one energy step, two predictions along time, eight frequency shares and one
  // store. Without new input the rotations and the store go, leaving 11.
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
  // No scale exceeds 1, so channel 0 stays the reference; in the first case the energies tie and
  // the lower channel wins.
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
      // Exact zero is expected: the fallback takes the zero input, and its scale is the square
      // root of 0 over a tiny positive number.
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
  // With 300 bands, 299 have a lower and 299 an upper neighbour, which makes 598 draws. The second
  // channel adds none, as only the reference's prediction draws.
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
    // 16 / 3 rounds to a distance of 5. Only the 6-band case has far neighbours, between bands 0
    // and 5.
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
      // Holds because the analysed block ended by storing its input as the previous one.
      ASSERT_EQ(b.at(0, j).previous.re, b.at(0, j).current.re);
    }
  }
}

// The library's band steps (stereo in chunks, the terms side by side, the
// early steps in one pass) against the plain form over many blocks: the same
// bits in every band record and the same random draws.
TEST(BandPhase, StepsMatchThePlainFormBitForBit) {
  struct Case {
    size_t channels, bands, fftSize, interval;
  };
  // Ratios repeat every 7 blocks and blocks without new input every 13, so the latter, blocks 4,
  // 17 and 30, meet three different ratios: 2.5, 1.9 and 0.6.
  const float ratios[] = {1440.0f, 1.02f, 0.6f, 1.9f, 2.5f, 1.0f, 0.99f};
  for (Case k : {Case{2, 3072, 6144, 1440}, Case{2, 2560, 5120, 1323}, Case{1, 3072, 6144, 1440},
                 Case{3, 300, 600, 150}, Case{2, 6, 16, 3}, Case{2, 77, 160, 40}}) {
    SCOPED_TRACE(testing::Message() << k.channels << " channels, " << k.bands << " bands");
    Bands lib(k.channels, k.bands, k.fftSize, k.interval), ref(k.channels, k.bands, k.fftSize, k.interval);
    std::mt19937 gen(11);
    std::normal_distribution<float> d;
    for (int block = 0; block < 40; ++block) {
      for (size_t i = 0; i < lib.states.size(); ++i) {
        // Loud and quiet blocks, and a few bands of exact silence.
        const float scale = (block % 11 == 5 && i % 97 < 3) ? 0.0f : float(1 + block % 7);
        const Complex32 v{d(gen) * scale, d(gen) * scale};
        for (Bands* b : {&lib, &ref}) {
          b->states[i].previous = b->states[i].current;
          b->states[i].current = v;
        }
      }
      const float ratio = ratios[block % 7];
      const bool analyse = block % 13 != 4;
      lib.run_block(ratio, analyse);
      ref.ctx.stretchRatio = ratio;
      ref.ctx.analyseInput = analyse;
      for (size_t g = 0; g < band_step_count(k.channels, analyse); ++g) plain::run_plain_step(ref.ctx, g);
      // Comparing bytes also tells 0 from -0, which comparing floats would let through.
      ASSERT_EQ(std::memcmp(lib.states.data(), ref.states.data(), lib.states.size() * sizeof(BandState)), 0)
          << "block " << block;
      ASSERT_EQ(std::memcmp(lib.inputs.data(), ref.inputs.data(), lib.inputs.size() * sizeof(BandInput)), 0)
          << "block " << block;
      ASSERT_EQ(lib.rng, ref.rng) << "block " << block;
    }
  }
}

}  // namespace
}  // namespace vt::ts
