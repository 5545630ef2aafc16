/*
 * Mixes channel strips into a program bus, and that bus into the master and cue outputs.
 * make_chunk_constants derives the figures a block needs from its rate and length; render_strip
 * runs one channel through its EQ, filter and effects and adds it to the program and cue buffers.
 * render_master applies gain and the limiter to the summed program, so it has to come after the
 * strips. Gains glide across a block from the values the last one ended on, kept in `prev` and
 * prev_bus_gain. Program, cue and master are added to, not overwritten.
 */
#include "vt-audio/mixer/master_bus.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "vt-audio/fx/fx_rack.h"

namespace vt::audio {
namespace {

constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;

struct Corner {
  float c, s;
};
// The cap keeps the corner below half the rate: 20,000 Hz at a rate of 32,000 would be 0.625 of it
// and becomes 0.49.
Corner corner(float f, uint32_t rate) {
  const float w = std::min(f / static_cast<float>(rate), 0.49f) * kTwoPi;
  return {std::cos(w), std::sin(w)};
}

void store(Biquad& q, float b0, float b1, float b2, float a0, float a1, float a2) {
  q.b0 = b0 / a0;
  q.b1 = b1 / a0;
  q.b2 = b2 / a0;
  q.a1 = a1 / a0;
  q.a2 = a2 / a0;
}

// A `value` of 1 stands for 12 dB: a is 10^0.3, about 2, and the shelf settles at a squared, about
// 4 times the input. At 0 the section is switched off and its old coefficients stay.
void shelf(Biquad& q, float value, Corner w, bool high) {
  q.on = value != 0.0f;
  if (!q.on) return;
  const float a = std::pow(10.0f, 12.0f * value / 40.0f);
  const float alpha = w.s * 0.5f * std::numbers::sqrt2_v<float>;
  const float k = 2.0f * std::sqrt(a) * alpha;
  const float c = w.c;
  if (!high) {
    store(q, a * ((a + 1) - (a - 1) * c + k), 2 * a * ((a - 1) - (a + 1) * c), a * ((a + 1) - (a - 1) * c - k),
          (a + 1) + (a - 1) * c + k, -2 * ((a - 1) + (a + 1) * c), (a + 1) + (a - 1) * c - k);
  } else {
    store(q, a * ((a + 1) + (a - 1) * c + k), -2 * a * ((a - 1) + (a + 1) * c), a * ((a + 1) + (a - 1) * c - k),
          (a + 1) - (a - 1) * c + k, 2 * ((a - 1) - (a + 1) * c), (a + 1) - (a - 1) * c - k);
  }
}

// Boost and cut mirror each other: negating the value turns a into 1/a, which swaps numerator and
// denominator.
void peak(Biquad& q, float value, Corner w) {
  q.on = value != 0.0f;
  if (!q.on) return;
  const float a = std::pow(10.0f, 12.0f * value / 40.0f);
  const float alpha = w.s / 1.4f;
  store(q, 1 + alpha * a, -2 * w.c, 1 - alpha * a, 1 + alpha / a, -2 * w.c, 1 - alpha / a);
}

void knob_filter(Biquad& q, float value, uint32_t rate) {
  q.on = std::fabs(value) >= 0.02f;
  if (!q.on) return;
  const bool low_pass = value < 0;
  // Turning further from the centre narrows the band: the low-pass falls from 20,000 Hz towards
  // 1,000 at -1, and the high-pass rises from 40 Hz towards 10,000 at 1.
  const float f = low_pass ? 20000.0f * std::pow(0.05f, -value) : 40.0f * std::pow(250.0f, value);
  const Corner w = corner(f, rate);
  const float alpha = w.s / 2.1678538f;
  if (low_pass) {
    store(q, (1 - w.c) / 2, 1 - w.c, (1 - w.c) / 2, 1 + alpha, -2 * w.c, 1 - alpha);
  } else {
    store(q, (1 + w.c) / 2, -(1 + w.c), (1 + w.c) / 2, 1 + alpha, -2 * w.c, 1 - alpha);
  }
}

bool same(const std::optional<EqCache>& c, const DeckGains& g, uint32_t rate) {
  return c && c->low == g.eq_low && c->mid == g.eq_mid && c->high == g.eq_high && c->filter == g.filter &&
         c->rate == rate;
}

// The larger of a peak and the decayed meter; a NaN maximum gives the peak.
float decay_meter(float peak_value, float meter) {
  const float m = std::max(peak_value, meter * 0.9f);
  return std::isnan(m) ? peak_value : m;
}

}  // namespace

ChunkConstants make_chunk_constants(uint32_t rate, uint32_t frames) {
  ChunkConstants k;
  const double r = rate;
  k.rate = rate;
  k.frames = frames;
  k.glide = std::min(200.0 / r, 1.0);
  k.open_coef = std::exp(-1.0 / (0.006 * r));
  k.close_coef = std::exp(-1.0 / (0.004 * r));
  k.kl_step = 1.0 / std::max(0.02 * r, 1.0);
  k.declick = std::min<uint32_t>(frames, 96);
  const auto ramp = static_cast<uint32_t>(std::floor(0.002f * static_cast<float>(rate)));
  // At least 1 when the rate gives no ramp, because render_strip divides by it, and otherwise no
  // longer than the block, so the ramp to g.xf is complete before `prev` is replaced.
  k.xf_ramp = ramp == 0 ? 1 : std::min(ramp, frames);
  const float corners[3] = {250.0f, 1000.0f, 4000.0f};
  for (int i = 0; i < 3; ++i) {
    const Corner c = corner(corners[i], rate);
    k.eq.cos[i] = c.c;
    k.eq.sin[i] = c.s;
  }
  return k;
}

void design_sections(ChannelStrip& strip, const DeckGains& g, uint32_t rate, const EqCorners& corners) {
  if (same(strip.eq_cache, g, rate)) return;
  shelf(strip.low, g.eq_low, {corners.cos[0], corners.sin[0]}, false);
  peak(strip.mid, g.eq_mid, {corners.cos[1], corners.sin[1]});
  shelf(strip.high, g.eq_high, {corners.cos[2], corners.sin[2]}, true);
  knob_filter(strip.filter, g.filter, rate);
  strip.eq_cache = EqCache{g.eq_low, g.eq_mid, g.eq_high, g.filter, rate};
}

// Samples up to 0.8 pass unchanged; above that tanh bends the excess so that the output stays
// within 1. An input of 1.0 gives 0.8 + 0.2 * tanh(1), about 0.952. The negated test also returns
// NaN unchanged.
float soft_limit(float x) {
  const float m = std::fabs(x);
  if (!(m > 0.8f)) return x;
  const float r = 1.0f - 0.8f;
  return std::copysign(0.8f + r * std::tanh((m - 0.8f) / r), x);
}

void render_strip(ChannelStrip& strip, std::span<float> buf, bool active, DeckGains& prev, const DeckGains& g,
                  FxRack* fx, const ChunkConstants& k, const MasterLevels& lv, std::span<float> program,
                  std::span<float> cue) {
  const uint32_t n = k.frames;
  const float fn = static_cast<float>(n);
  if (active) {
    design_sections(strip, g, k.rate, k.eq);
    for (uint32_t i = 0; i < n; ++i) {
      // Using i + 1 makes the ramp land on the new value at the last frame, where the next block
      // takes over.
      const float u = static_cast<float>(i + 1) / fn;
      const float trim = prev.trim + (g.trim - prev.trim) * u;
      float l = buf[2 * i] * trim, r = buf[2 * i + 1] * trim;
      for (Biquad* q : {&strip.low, &strip.mid, &strip.high, &strip.filter}) {
        if (q->on) q->run(l, r);
      }
      buf[2 * i] = l;
      buf[2 * i + 1] = r;
    }
  } else {
    // Zeroed rather than skipped, so the effects, the gain ramps and the meter's decay go on for
    // an inactive strip.
    std::fill_n(buf.begin(), 2 * n, 0.0f);
  }
  if (fx) process_fx(*fx, buf.first(2 * n), k.rate);

  const float pfl_from = prev.pfl ? 1.0f : 0.0f, pfl_to = g.pfl ? 1.0f : 0.0f;
  const float send = (1.0f - lv.hp_mix) * lv.hp_volume;
  float peak_value = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const float u = static_cast<float>(i + 1) / fn;
    const float fader = prev.fader + (g.fader - prev.fader) * u;
    const float xf = i < k.xf_ramp ? prev.xf + (g.xf - prev.xf) * static_cast<float>(i + 1) / k.xf_ramp : g.xf;
    const float pfl = pfl_from + (pfl_to - pfl_from) * u;
    for (int c = 0; c < 2; ++c) {
      const float x = buf[2 * i + c];
      // The cue is taken before the fader, so a strip with its fader at 0 can still be heard
      // there.
      if (lv.cue_separate && pfl > 0) cue[2 * i + c] += pfl * x * send;
      const float post = x * fader;
      program[2 * i + c] += xf * post;
      // The meter reads the level after the fader but before xf is applied.
      if (std::fabs(post) > peak_value) peak_value = std::fabs(post);
    }
  }
  prev = g;
  strip.meter = decay_meter(peak_value, strip.meter);
}

void render_master(MasterBus& bus, std::span<const float> program, std::span<float> master, std::span<float> cue) {
  const size_t n = master.size() / 2;
  const float fn = static_cast<float>(n);
  const MasterLevels& lv = bus.levels;
  const float target = lv.volume * lv.program;
  const bool to_cue = lv.cue_separate && lv.hp_mix > 0;
  float peaks[2] = {0, 0};
  for (size_t i = 0; i < n; ++i) {
    const float g = bus.prev_bus_gain + (target - bus.prev_bus_gain) * (static_cast<float>(i + 1) / fn);
    for (int c = 0; c < 2; ++c) {
      const float x = soft_limit(program[2 * i + c] * g);
      master[2 * i + c] += x;
      // hp_mix divides the cue between two sources: render_strip scales its share by 1 - hp_mix,
      // and the limited master comes in here by hp_mix.
      if (to_cue) cue[2 * i + c] += lv.hp_mix * x * lv.hp_volume;
      if (std::fabs(x) > peaks[c]) peaks[c] = std::fabs(x);
    }
  }
  bus.prev_bus_gain = target;
  for (int c = 0; c < 2; ++c) bus.meters[c] = decay_meter(peaks[c], bus.meters[c]);
}

}  // namespace vt::audio
