#include "timestretch/band_phase.h"

#include <algorithm>
#include <cmath>

namespace vt::ts {
namespace {

constexpr float kTiny = 1e-15f;
constexpr size_t kFrequencySteps = 8;

void rotate_channel(const BandContext& ctx, size_t c) {
  BandState* s = ctx.states + c * ctx.bands;
  const Complex32* factor = ctx.rotation;
  for (size_t j = 0; j < ctx.bands; ++j) {
    s[j].output = s[j].output * factor[j];
    s[j].previous = s[j].previous * factor[j];
  }
}

void compute_energy(const BandContext& ctx) {
  size_t total = ctx.channels * ctx.bands;
  for (size_t i = 0; i < total; ++i) {
    const Complex32& v = ctx.states[i].current;
    ctx.states[i].energy = v.im * v.im + v.re * v.re;
  }
}

void predict_along_time(const BandContext& ctx, size_t c) {
  BandState* s = ctx.states + c * ctx.bands;
  BandInput* in = ctx.inputs + c * ctx.bands;
  for (size_t j = 0; j < ctx.bands; ++j) {
    float prevEnergy = in[j].energy;
    in[j] = {s[j].energy, s[j].current.re, s[j].current.im};
    Complex32 p = s[j].current * conj(s[j].previous);
    Complex32 advanced = s[j].output * p;
    float denom = std::max(s[j].energy, prevEnergy) + kTiny;
    s[j].output = {advanced.re / denom, advanced.im / denom};
  }
}

// A prediction too small to carry a phase (or one that overflowed) falls
// back to the input value itself.
bool usable(float squared) { return squared > kTiny && std::isfinite(squared); }

void predict_along_frequency(const BandContext& ctx, size_t q) {
  const size_t B = ctx.bands;
  const size_t C = ctx.channels;
  const long bands = static_cast<long>(B);
  const long hn = std::lround(static_cast<float>(ctx.fftSize) / static_cast<float>(ctx.interval));
  const float f = std::max(0.5f, ctx.stretchRatio);
  const bool random = f > 2.0f;
  const float g0 = 4.0f - f;
  auto draw = [&]() -> float {
    if (!random) return f;
    float w = static_cast<float>((*ctx.rng)() >> 8);
    return g0 + (w * 5.9604645e-8f) * (f - g0);
  };

  size_t first = q * B / kFrequencySteps;
  size_t last = (q + 1) * B / kFrequencySteps;
  for (size_t uj = first; uj < last; ++uj) {
    const long j = static_cast<long>(uj);
    size_t r = 0;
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
      if (fl >= 0.0f && fl < float(bands)) lo = sr[static_cast<size_t>(fl)].current;
      if (fl + 1.0f >= 0.0f && fl + 1.0f < float(bands)) hi = sr[static_cast<size_t>(fl + 1.0f)].current;
      return lo + (hi - lo) * (x - fl);
    };

    Complex32 sum{};
    if (j >= 1) {
      float d = draw();
      sum = sum + sr[uj - 1].output * cur * conj(at(float(j) - d));
      if (j >= hn) sum = sum + sr[uj - hn].output * cur * conj(at(float(j) - float(hn) * d));
    }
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
      sumNorm = norm(cur) + kTiny;
    }
    sr[uj].output = sum * std::sqrt(ir.energy / sumNorm);

    for (size_t k = 0; k < C; ++k) {
      if (k == r) continue;
      BandState& sk = ctx.states[k * B + uj];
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

void store_current(const BandContext& ctx) {
  size_t total = ctx.channels * ctx.bands;
  for (size_t i = 0; i < total; ++i) ctx.states[i].previous = ctx.states[i].current;
}

}  // namespace

void build_rotation(size_t fftSize, size_t interval, size_t bands, Complex32* out) {
  const float n = static_cast<float>(fftSize);
  const float hop = static_cast<float>(interval);
  const float theta0 = (0.5f / n) * hop * 6.2831855f;
  const float delta = (1.5f / n - 0.5f / n) * hop * 6.2831855f;
  const Complex32 step{std::cos(delta), std::sin(delta)};
  Complex32 factor{std::cos(theta0), std::sin(theta0)};
  for (size_t j = 0; j < bands; ++j) {
    out[j] = factor;
    factor = factor * step;
  }
}

size_t band_step_count(size_t channels, bool analyseInput) {
  return channels + 1 + kFrequencySteps + (analyseInput ? channels + 1 : 0);
}

void run_band_step(const BandContext& ctx, size_t g) {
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

}  // namespace vt::ts
