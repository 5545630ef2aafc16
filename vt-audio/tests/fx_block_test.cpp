// The rack runs its reverb, distortion and phaser over blocks of frames; here
// each is checked against the frame-at-a-time form of the same effect on one
// fixed signal, cut into chunks shorter than, equal to and longer than the
// rack's sub-chunk, so that every history hand-over between blocks is crossed.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <functional>
#include <numbers>
#include <vector>

#include "vt-audio/fx/fx_rack.h"

namespace vt::audio {
namespace {

constexpr uint32_t kRate = 48000;
constexpr double kPi = std::numbers::pi;

// Chords and a little fixed noise, below full scale.
std::vector<float> fixed_signal(size_t frames) {
  std::vector<float> v(2 * frames);
  uint32_t u = 12345;
  for (size_t i = 0; i < frames; ++i) {
    // A generator in 32-bit unsigned arithmetic, where overflow wraps by definition, so every run
    // and platform gets the same sequence.
    u = u * 1664525u + 1013904223u;
    const double t = static_cast<double>(i) / kRate;
    // Scaled to between -0.05 and 0.05. The left channel therefore stays within 0.75 and the right
    // within 0.55.
    const double noise = 0.1 * (static_cast<double>(u) / 4294967296.0 - 0.5);
    v[2 * i] = static_cast<float>(0.4 * std::sin(2 * kPi * 220 * t) + 0.3 * std::sin(2 * kPi * 331 * t) + noise);
    v[2 * i + 1] = static_cast<float>(0.5 * std::sin(2 * kPi * 165 * t + 1) + noise);
  }
  return v;
}

// Frame-at-a-time forms: the wet signal of one input frame.
using PerFrame = std::function<StereoFrame(StereoFrame, uint64_t clock)>;

PerFrame reverb_per_frame() {
  const ImpulseResponses ir = reverb_impulse_responses(kRate);
  struct State {
    std::vector<float> head_l, head_r;
    StereoRing history{128};
    std::shared_ptr<FftConvolver> early, late;
  };
  // The state is held by shared pointer because std::function may be copied; the copies then go on
  // with one history. A form has memory and must see the frames once, in order.
  auto s = std::make_shared<State>();
  s->head_l.assign(ir.left.begin(), ir.left.begin() + 128);
  s->head_r.assign(ir.right.begin(), ir.right.begin() + 128);
  s->early = std::make_shared<FftConvolver>(std::span(ir.left).first(2048), std::span(ir.right).first(2048), 128, 128);
  s->late = std::make_shared<FftConvolver>(ir.left, ir.right, 2048, 2048);
  return [s](StereoFrame v, uint64_t) {
    // Pushed before the sum, so k = 0 is the current frame. The mask wraps the index in the ring
    // of 128, even where pos - k goes below zero, since the unsigned wrap is a multiple of 128.
    s->history.push(v);
    float hl = 0, hr = 0;
    for (uint64_t k = 0; k < 128; ++k) {
      const StereoFrame h = s->history.frames[(s->history.pos - k) & 127];
      hl += s->head_l[k] * h.l;
      hr += s->head_r[k] * h.r;
    }
    const StereoFrame e = s->early->tick(v), l = s->late->tick(v);
    // The wet signal is the sum of three parts: the first 128 taps computed directly, and two FFT
    // convolvers with small and large blocks for what follows.
    return StereoFrame{hl + e.l + l.l, hr + e.r + l.r};
  };
}

PerFrame distortion_per_frame(const Waveshaper& tables) {
  auto w = std::make_shared<Waveshaper>(tables);
  auto shape = [w](float s) {
    // Maps -1..1 to 0..255 on the curve. For s = 0.5, q is 191.25: entry 191 plus a quarter of the
    // step to entry 192. From 255 up the last entry is used, so i + 1 never passes the end; a NaN
    // fails q > 0 and takes the first entry.
    const float q = (s + 1.0f) * 127.5f;
    float y = w->curve[255];
    if (!(q > 0)) {
      y = w->curve[0];
    } else if (q < 255) {
      const int i = static_cast<int>(q);
      y = w->curve[i] + (w->curve[i + 1] - w->curve[i]) * (q - static_cast<float>(i));
    }
    return y - w->zero_offset;
  };
  return [w, shape](StereoFrame v, uint64_t) {
    w->history.push(v);
    const uint64_t p = w->history.pos;
    // Adding 64 in a ring of 128 is the same as going 64 frames back. This plain delay gives one
    // of the two samples made per input frame, and the kernel gives the one between.
    const StereoFrame e = w->history.frames[(p + 64) & 127];
    StereoFrame o;
    for (uint64_t k = 0; k < 128; ++k) {
      const StereoFrame h = w->history.frames[(p - k) & 127];
      o.l += w->up_kernel[k] * h.l;
      o.r += w->up_kernel[k] * h.r;
    }
    // Two pushes per input frame, as the shaping runs at twice the rate. Their order is the time
    // order, and the taps below depend on it.
    w->decimation.push({shape(e.l), shape(e.r)});
    w->decimation.push({shape(o.l), shape(o.r)});
    const uint64_t big = w->decimation.pos;
    // In a ring of 260, adding 131 means 129 back. That is the middle of the taps below, which run
    // from 2 to 256 back in steps of two; the middle one has the weight 0.5.
    const StereoFrame c = w->decimation.frames[(big + 131) % 260];
    StereoFrame out{0.5f * c.l, 0.5f * c.r};
    for (uint64_t k = 0; k < 128; ++k) {
      const StereoFrame s = w->decimation.frames[(big + 258 + 260 - 2 * k) % 260];
      out.l += w->down_kernel[k] * s.l;
      out.r += w->down_kernel[k] * s.r;
    }
    return out;
  };
}

PerFrame phaser_per_frame() {
  auto stages = std::make_shared<std::array<FxBiquad, 4>>();
  return [stages](StereoFrame v, uint64_t clock) {
    const double t = static_cast<double>(clock) / kRate;
    const double s1 = std::sin(2 * kPi * 0.4 * t);
    for (int k = 0; k < 4; ++k) {
      FxBiquad& q = (*stages)[k];
      // The sweep moves each stage by 500 Hz either way, 0.4 times a second: the first between 100
      // and 1100 Hz, the last between 850 and 1850 Hz. The division by half the rate turns this
      // into an angle.
      const double th = kPi * ((600 + 250 * k + 500 * s1) / (kRate / 2.0));
      const double alpha = std::sin(th) / 1.2, cs = std::cos(th), a0 = 1 + alpha;
      // Feed-forward and feedback coefficients mirror each other, which makes every stage an
      // all-pass: it shifts phase and keeps the level. The stages run in series, each fed with the
      // output of the one before.
      q.b0 = q.a2 = (1 - alpha) / a0;
      q.b1 = q.a1 = -2 * cs / a0;
      q.b2 = 1;
      v = q.tick(v);
    }
    return v;
  };
}

TEST(FxProcess, BlockRunsMatchTheFrameAtATimeForms) {
  // Each sums every frame's terms in the same order as the frame-at-a-time
  // form, so they match bit for bit.
  auto distortion_tables = build_fx_rack(kRate);
  const struct {
    uint8_t kind;
    PerFrame model;
  } cases[] = {
      {kFxReverb, reverb_per_frame()},
      {kFxDistortion, distortion_per_frame(distortion_tables->distortion)},
      {kFxPhaser, phaser_per_frame()},
  };
  // One cycle is 1274 frames, so 9000 frames take seven cycles and end with chunks of 1 and 81,
  // the last one cut to fit.
  const size_t chunks[] = {1, 127, 128, 300, 512, 77, 129};
  const std::vector<float> input = fixed_signal(9000);
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    auto rack = build_fx_rack(kRate);
    set_fx(*rack, c.kind, 1);
    // Sets the current gains to their targets, so the rack starts without a fade. The expected
    // signal uses constant gains and would differ during one.
    rack->wet_now = rack->wet;
    rack->dry_now = rack->dry;
    std::vector<float> out = input;
    size_t at = 0;
    for (size_t i = 0; at < input.size() / 2; ++i) {
      const size_t n = std::min(chunks[i % std::size(chunks)], input.size() / 2 - at);
      render_fx(*rack, std::span<float>(out).subspan(2 * at, 2 * n), kRate);
      at += n;
    }
    float worst = 0;
    for (size_t j = 0; j < input.size() / 2; ++j) {
      const StereoFrame x{input[2 * j], input[2 * j + 1]};
      // The frame index serves as the clock, so the phaser's sweep starts at zero, as it does in a
      // freshly built rack.
      const StereoFrame y = c.model(x, j);
      const float want[2] = {rack->dry * x.l + 1.0f * y.l, rack->dry * x.r + 1.0f * y.r};
      for (int ch = 0; ch < 2; ++ch) {
        const float d = std::fabs(out[2 * j + ch] - want[ch]);
        if (!(d <= worst)) worst = d;  // a NaN stays
      }
    }
    EXPECT_EQ(worst, 0.0f);
  }
}

}  // namespace
}  // namespace vt::audio
