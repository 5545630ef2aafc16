// Channel strips and the master stage: ramps, sections, sends, limiter, meters.
#include "vt-audio/mixer/master_bus.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "vt-audio/tests/deck_harness.h"

using namespace vt::audio;
using namespace vt::audio::testing;

namespace {

// Keeps the strip and the last gains from one run to the next. `run` doesn't write `prev` itself,
// so render_strip has to leave the new gains there; otherwise a second run with the same gains
// would ramp again instead of holding.
struct Strip {
  ChannelStrip strip;
  DeckGains prev;
  std::vector<float> buf, program, cue;

  // One chunk of a constant input through the strip.
  void run(const DeckGains& g, uint32_t frames, float input, const MasterLevels& lv = {}, uint32_t rate = 48000) {
    buf.assign(2 * frames, input);
    // Cleared for each chunk, so what the buses hold afterwards comes from this chunk alone.
    program.assign(2 * frames, 0.0f);
    cue.assign(2 * frames, 0.0f);
    render_strip(strip, buf, true, prev, g, nullptr, make_chunk_constants(rate, frames), lv, program, cue);
  }
};

}  // namespace

TEST(ChannelStrip, UnityPassesTheDeckUnchanged) {
  Strip s;
  std::vector<float> in(512);
  for (size_t i = 0; i < in.size(); ++i) in[i] = std::sin(0.01f * i) * 0.7f;
  s.buf = in;
  s.program.assign(512, 0.0f);
  s.cue.assign(512, 0.0f);
  render_strip(s.strip, s.buf, true, s.prev, DeckGains{}, nullptr, make_chunk_constants(48000, 256), MasterLevels{},
               s.program, s.cue);
  // An exact comparison: at default gains not even a rounding error may enter, which is why the
  // four sections have to be switched off rather than run with flat settings.
  EXPECT_EQ(s.program, in);
  for (const Biquad* q : {&s.strip.low, &s.strip.mid, &s.strip.high, &s.strip.filter}) EXPECT_FALSE(q->on);
}

TEST(ChannelStrip, RampsTrimFaderAndCueOverTheChunkAndTheCrossfaderOverTwoMilliseconds) {
  struct Case {
    const char* name;
    uint32_t rate, frames;
    DeckGains to;
    std::function<float(uint32_t k, uint32_t n)> want;  // program sample of frame k for input 0.5
  };
  // Each set differs from the defaults in one gain, so just that one ramps, starting from 1.
  DeckGains trim, fader, xf;
  trim.trim = 0.5f;
  fader.fader = 0.0f;
  xf.xf = 0.0f;
  // Frame k has gone (k + 1) / n of the way, so the last frame lands on the target. With trim
  // going to 0.5, the last of 256 frames is 0.5 * (1 - 0.5) = 0.25. The crossfader uses its own
  // length, 48000 * 0.002 = 96 frames, or the chunk's if that is shorter.
  const Case cases[] = {
      {"trim", 48000, 256, trim, [](uint32_t k, uint32_t n) { return 0.5f * (1.0f - 0.5f * (k + 1.0f) / n); }},
      {"fader", 48000, 256, fader, [](uint32_t k, uint32_t n) { return 0.5f * (1.0f - (k + 1.0f) / n); }},
      {"crossfader, 96 frames at 48 kHz", 48000, 256, xf,
       [](uint32_t k, uint32_t) { return k < 96 ? 0.5f * (1.0f - (k + 1.0f) / 96) : 0.0f; }},
      {"crossfader at 44.1 kHz: floor(88.2)", 44100, 256, xf,
       [](uint32_t k, uint32_t) { return k < 88 ? 0.5f * (1.0f - (k + 1.0f) / 88) : 0.0f; }},
      {"crossfader in a short chunk: the whole chunk", 48000, 40, xf,
       [](uint32_t k, uint32_t n) { return 0.5f * (1.0f - (k + 1.0f) / n); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Strip s;
    s.run(c.to, c.frames, 0.5f, {}, c.rate);
    for (uint32_t k = 0; k < c.frames; ++k) {
      ASSERT_NEAR(s.program[2 * k], c.want(k, c.frames), 1e-6) << k;
      ASSERT_EQ(s.program[2 * k], s.program[2 * k + 1]);
    }
    // The next chunk holds the new value.
    s.run(c.to, 8, 0.5f, {}, c.rate);
    // The first frame of the new chunk equals the last one of the ramp, so there is neither a jump
    // nor a second ramp.
    EXPECT_NEAR(s.program[0], c.want(c.frames - 1, c.frames), 1e-6);
  }
  EXPECT_EQ(make_chunk_constants(48000, 8192).xf_ramp, 96u);
  // 400 * 0.002 = 0.8 rounds down to 0, which is raised to 1 because the ramp divides by this
  // length.
  EXPECT_EQ(make_chunk_constants(400, 8192).xf_ramp, 1u) << "never 0";
}

TEST(ChannelStrip, HeadphoneSendsFollowTheMixAndTheSeparateOutput) {
  struct Case {
    const char* name;
    bool cue_separate;
    float hp_mix;
    bool pfl;
    float cue_after;  // cue sample after the ramp for input 0.5, hp volume 0.8
  };
  // The settled cue sample is input * (1 - hp_mix) * hp_volume; at half mix that is 0.5 * 0.5 *
  // 0.8 = 0.2. The fader's 0.25 has no part in it.
  const Case cases[] = {
      {"no separate headphones: nothing reaches the cue", false, 0.0f, true, 0.0f},
      {"cue sends only", true, 0.0f, true, 0.5f * 0.8f},
      {"half mix", true, 0.5f, true, 0.5f * 0.5f * 0.8f},
      {"no send", true, 0.0f, false, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Strip s;
    DeckGains g;
    g.pfl = c.pfl;
    g.fader = 0.25f;  // the send is taken before the fader
    MasterLevels lv;
    lv.cue_separate = c.cue_separate;
    lv.hp_mix = c.hp_mix;
    lv.hp_volume = 0.8f;
    s.run(g, 64, 0.5f, lv);
    if (c.pfl && c.cue_separate) {
      // The send goes from off to on over the 64 frames, so frame 0 gets 1/64 of it: 0.4 / 64 =
      // 0.00625 for the case with cue sends only.
      EXPECT_NEAR(s.cue[0], c.cue_after / 64, 1e-6) << "the cue switch ramps in";
    }
    s.run(g, 64, 0.5f, lv);
    EXPECT_NEAR(s.cue[0], c.cue_after, 1e-6);
    // The program keeps its post-fader level, 0.125, whatever the headphone settings are.
    EXPECT_NEAR(s.program[0], 0.5f * 0.25f, 1e-6);
  }
}

TEST(ChannelStrip, SectionsAreDesignedForTheirKnobs) {
  struct Case {
    float filter;
    bool on;
    double corner;  // Hz, for an active filter
  };
  // Below 0.02 either way the filter stays off. Negative values give a low-pass whose corner falls
  // from 20 kHz to 20000 * 0.05 = 1000 Hz at -1; positive ones a high-pass rising from 40 Hz to 40
  // * 250 = 10000 Hz at 1.
  const Case cases[] = {{-0.019f, false, 0}, {0.019f, false, 0}, {0.0f, false, 0},
                        {-0.02f, true, 20000.0 * std::pow(0.05, 0.02)}, {0.02f, true, 40.0 * std::pow(250.0, 0.02)},
                        {-1.0f, true, 1000.0}, {1.0f, true, 10000.0}};
  const auto k = make_chunk_constants(48000, 64);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    ChannelStrip strip;
    DeckGains g;
    g.filter = c.filter;
    design_sections(strip, g, 48000, k.eq);
    ASSERT_EQ(strip.filter.on, c.on);
    if (!c.on) continue;
    // The corner becomes an angle per sample, capped just below half the rate. The highest corner
    // here, about 18.8 kHz, is 0.39 of the rate, so the cap isn't reached.
    const double w = std::min(c.corner / 48000, 0.49) * 2 * std::numbers::pi;
    const double cw = std::cos(w), alpha = std::sin(w) / 2.1678538;
    // Low-pass and high-pass differ in the sign of the cosine; dividing by 1 + alpha normalizes
    // the coefficients as the strip stores them.
    const double b0 = (c.filter < 0 ? (1 - cw) / 2 : (1 + cw) / 2) / (1 + alpha);
    // The relative part follows b0, which at the 1 kHz corner is about 0.004; the absolute part
    // leaves room for float rounding at such small values.
    EXPECT_NEAR(strip.filter.b0, b0, 2e-4 * std::fabs(b0) + 1e-6);
    EXPECT_NEAR(strip.filter.a2, (1 - alpha) / (1 + alpha), 1e-4);
  }

  // A shelf boosts its own band: +12 dB (value 1) on the low shelf gives a
  // steady DC gain of A^2 = 10^(12/20), leaving highs alone.
  Strip s;
  DeckGains low;
  low.eq_low = 1.0f;
  // 40 * 256 frames are about 0.2 s, long enough for the filter to settle, so the constant input
  // shows the steady gain: 10^0.6 = 3.98.
  for (int i = 0; i < 40; ++i) s.run(low, 256, 0.1f);
  EXPECT_NEAR(s.program[0] / 0.1f, std::pow(10.0f, 12.0f / 20.0f), 1e-2);
  // A redesign happens only when a knob or the rate changes.
  const EqCache before = *s.strip.eq_cache;
  s.run(low, 16, 0.1f);
  EXPECT_EQ(s.strip.eq_cache->low, before.low);
  s.strip.eq_cache.reset();  // a rate change
  s.run(low, 16, 0.1f, {}, 44100);
  EXPECT_EQ(s.strip.eq_cache->rate, 44100u);
}

TEST(ChannelStrip, MeterHoldsThePostFaderPeakAndFallsByATenthPerChunk) {
  Strip s;
  DeckGains g;
  g.fader = 0.5f;
  // Starting from the same gains avoids a ramp. From the default fader of 1, frame 0 would reach
  // 0.8 * (1 - 0.5 / 64) = 0.794 and the peak would not be 0.4.
  s.prev = g;
  s.run(g, 64, 0.8f);
  EXPECT_FLOAT_EQ(s.strip.meter, 0.4f);
  s.run(g, 64, 0.0f);
  EXPECT_FLOAT_EQ(s.strip.meter, 0.36f);
  s.run(g, 64, NAN);
  // A NaN taken into the meter would survive the multiplication by 0.9 in later chunks, so the
  // peak has to ignore it.
  EXPECT_FALSE(std::isnan(s.strip.meter));
}

TEST(MasterBus, LimiterAndBusGain) {
  EXPECT_EQ(soft_limit(0.8f), 0.8f);
  EXPECT_EQ(soft_limit(-0.5f), -0.5f);
  // Up to 0.8 samples pass unchanged; above it the excess is bent as 0.8 + 0.2 * tanh((x - 0.8) /
  // 0.2). At 1.0 the argument is 1 and the result 0.952; large inputs approach 1.
  EXPECT_NEAR(soft_limit(1.0f), 0.8f + 0.2f * std::tanh(1.0f), 1e-6);
  EXPECT_NEAR(soft_limit(-1.0f), -(0.8f + 0.2f * std::tanh(1.0f)), 1e-6);
  EXPECT_LT(soft_limit(1000.0f), 1.0f + 1e-6f);
  EXPECT_GT(soft_limit(1000.0f), 0.999f);

  struct Case {
    const char* name;
    MasterLevels levels;
    float master, cue;  // for a program sample of 0.5 after the gain ramp
  };
  // The first two levels multiply into the bus gain, so ducking gives 0.5 * (1.0 * 0.5) = 0.25.
  // With separate headphones the cue gets program * hp_mix * hp_volume; without them it stays 0.
  const Case cases[] = {
      {"default levels", {}, 0.5f * 0.85f, 0.0f},
      {"program ducking", {1.0f, 0.5f, 0.5f, 1.0f, false}, 0.25f, 0.0f},
      {"headphones take half the program", {1.0f, 1.0f, 0.5f, 0.8f, true}, 0.5f, 0.5f * 0.5f * 0.8f},
      {"cue sends only", {1.0f, 1.0f, 0.0f, 1.0f, true}, 0.5f, 0.0f},
      {"program only", {1.0f, 1.0f, 1.0f, 1.0f, true}, 0.5f, 0.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MasterBus bus;
    bus.levels = c.levels;
    // 128 samples are 64 frames, so index 126 is the left sample of the last frame, where the ramp
    // has arrived.
    std::vector<float> program(128, 0.5f), master(128, 0.0f), cue(128, 0.0f);
    render_master(bus, program, master, cue);
    // The gain ramps from the previous chunk's 0.85 to its new value.
    EXPECT_NEAR(master[126], c.master, 1e-6);
    EXPECT_NEAR(master[0], 0.5f * (0.85f + (c.levels.volume * c.levels.program - 0.85f) / 64), 1e-6);
    EXPECT_NEAR(cue[126], c.cue, 1e-6);
    // The input is constant and the gain moves in a straight line, so the peak must be at one end
    // of the chunk.
    EXPECT_NEAR(bus.meters[0], std::max(master[0], master[126]), 1e-6) << "the chunk's peak";
  }
}

TEST(MasterBus, DecksReachTheOutputsThroughStripAndMasterStage) {
  DeckHarness h;
  h.levels(1.0f, 0.0f, true, 1.0f);
  h.load(level_song(48000, 48000, 8192));  // 0.25
  DeckGains g;
  g.pfl = true;
  g.fader = 0.5f;
  h.send(deck_cmd::kGains, g);
  h.play(1.0, true);
  h.render(12000);
  // The deck's own gain is read back after rendering and multiplied in, so the two sample checks
  // hold even if it isn't exactly 1 yet.
  const float run = h.deck().run_gain;
  EXPECT_NEAR(h.master[0], 0.25f * 0.5f * run, 1e-5);
  EXPECT_NEAR(h.cue[0], 0.25f * run, 1e-5) << "the cue send is taken before the fader";
  EXPECT_NEAR(h.reports->rows[0].meter.load(), 0.125f, 1e-4);
  EXPECT_NEAR(h.reports->master_meters[0].load(), 0.125f, 1e-4);
}
