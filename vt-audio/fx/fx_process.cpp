// The fx command and the per-chunk run of a rack: levels ramp across each
// chunk, only running units are computed, the selected unit's tail is renewed
// at every chunk start and the others ring out on silence until their tail is
// spent. Everything here but set_fx runs on the audio thread.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "vt-audio/fx/fx_rack.h"
#include "timestretch/wide_vectors.h"

namespace vt::audio {

namespace {

constexpr double kPi = std::numbers::pi;

// Unit tail lengths in seconds.
double tail_seconds(const FxRack& r, int unit) {
  const double rate = r.rate;
  switch (unit) {
    case 0:
    case 4:
      return 0.05;
    case 1: {
      const double fall = -20.0 * std::log10(static_cast<double>(r.delay.feedback));
      const double repeats = std::ceil(90.0 / fall);
      return (std::isfinite(repeats) ? repeats : 0.0) * (128.0 + r.delay.delay_frames) / rate + 0.1;
    }
    case 2:
      return 15.0 * (0.6 + 128.0 / rate) + 0.4;
    case 3:
      return 0.2117;
    case 5:
      return 0.254;
    case 6:
      return 1.85;
    default:
      return 0.01;
  }
}

uint64_t tail_frames(const FxRack& r, int unit) {
  const double f = std::floor(static_cast<double>(r.rate) * tail_seconds(r, unit));
  if (!(f > 0)) return 0;
  if (f >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(f);
}

void clear_unit(FxRack& r, int unit) {
  switch (unit) {
    case 0:
      r.filter.q.clear_state();
      break;
    case 1:
      r.delay.main.clear();
      r.delay.feedback_ring.clear();
      break;
    case 2:
      r.pingpong.first.clear();
      r.pingpong.second.clear();
      r.pingpong.feedback_ring.clear();
      break;
    case 3:
    case 5: {
      ModulatedDelay& m = unit == 3 ? r.flanger : r.chorus;
      m.main.clear();
      m.feedback_ring.clear();
      break;
    }
    case 4:
      for (auto& s : r.phaser.stages) s.clear_state();
      break;
    case 6:
      r.reverb.history.clear();
      r.reverb.early->clear();
      r.reverb.late->clear();
      break;
    default:
      r.distortion.history.clear();
      r.distortion.decimation.clear();
      break;
  }
}

void lowpass(FxBiquad& q, double w) {
  if (w >= 1) {
    q.b0 = 1;
    q.b1 = q.b2 = q.a1 = q.a2 = 0;
    return;
  }
  const double th = kPi * w, alpha = std::sin(th) / 3.990524629937759, k = std::cos(th), a0 = 1 + alpha;
  q.b0 = q.b2 = (1 - k) / 2 / a0;
  q.b1 = (1 - k) / a0;
  q.a1 = -2 * k / a0;
  q.a2 = (1 - alpha) / a0;
}

void allpass(FxBiquad& q, double w) {
  if (w <= 0 || w >= 1) {
    q.b0 = w <= 0 ? -1 : 1;
    q.b1 = q.b2 = q.a1 = q.a2 = 0;
    return;
  }
  const double th = kPi * w, alpha = std::sin(th) / 1.2, k = std::cos(th), a0 = 1 + alpha;
  // (1 + alpha) / a0 is exactly 1: alpha is finite and positive here.
  q.b0 = q.a2 = (1 - alpha) / a0;
  q.b1 = q.a1 = -2 * k / a0;
  q.b2 = 1;
}

double unit_w(double f, double nyquist) { return std::min(1.0, std::max(0.0, f / nyquist)); }

StereoFrame delay_tick(FeedbackDelay& u, StereoFrame v) {
  const double d = std::min(static_cast<double>(u.main.size() - 2), std::max(0.0, u.delay_frames - 1));
  const StereoFrame y = u.main.read(d);
  const StereoFrame z = u.feedback_ring.read(127);
  u.feedback_ring.push(y);
  u.main.push({v.l + u.feedback * z.l, v.r + u.feedback * z.r});
  return y;
}

StereoFrame pingpong_tick(PingPongDelay& u, StereoFrame v) {
  const double d = std::min(static_cast<double>(u.first.size() - 2), std::max(0.0, u.delay_frames - 1));
  const StereoFrame a = u.first.read(d);
  const StereoFrame b = u.second.read(d);
  const StereoFrame z = u.feedback_ring.read(127);
  u.feedback_ring.push(b);
  u.second.push(a);
  u.first.push({v.l + 0.5f * z.l, v.r + 0.5f * z.r});
  return {a.l + a.r, b.l + b.r};
}

float shape(const Waveshaper& w, float s) {
  const float q = (s + 1.0f) * 127.5f;
  float y;
  if (!(q > 0)) {
    y = w.curve[0];  // also where a NaN lands
  } else if (q >= 255) {
    y = w.curve[255];
  } else {
    const int i = static_cast<int>(q);
    y = w.curve[i] + (w.curve[i + 1] - w.curve[i]) * (q - static_cast<float>(i));
  }
  return y - w.zero_offset;
}

// The reverb and the distortion run a block of frames at once. Their FIRs
// were one sum per frame, each a chain of dependent adds; here every frame's
// sum is still built tap by tap in the same order from the same start, only
// side by side across the frames, so every output bit stays what it was.

// Frames of a sub-chunk: the units' scratch lives on the stack.
constexpr size_t kBlock = 128;

struct Lanes {
  const float* l;
  const float* r;
};

// Audio thread: y[j] += sum of taps[k] * x[j - k], k rising, each frame's sum
// started at y's value; x[0] is the first frame's input and history runs
// back from x[-1].
VT_WIDE_VECTORS void fir_into(const float* __restrict taps, size_t count, const float* __restrict x,
                              float* __restrict y, size_t n) {
  for (size_t k = 0; k < count; ++k) {
    const float t = taps[k];
    const float* from = x - k;
    for (size_t j = 0; j < n; ++j) y[j] += t * from[j];
  }
}

// The last `count` frames pushed into a ring, oldest first, one in every
// `step` pushes ending `skip` pushes before the newest.
void ring_history(const StereoRing& ring, size_t count, size_t step, size_t skip, float* l, float* r) {
  const uint64_t n = ring.size(), back = skip + step * (count - 1);
  uint64_t at = (ring.pos + n * (back / n + 1) - back) % n;
  for (size_t m = 0; m < count; ++m) {
    const StereoFrame f = ring.frames[at];
    l[m] = f.l;
    r[m] = f.r;
    at += step;
    if (at >= n) at -= n;
  }
}

void reverb_block(ConvolutionReverb& u, Lanes x, size_t n, float* sl, float* sr) {
  constexpr size_t kPast = 127;
  float hl[kPast + kBlock], hr[kPast + kBlock], yl[kBlock] = {}, yr[kBlock] = {};
  ring_history(u.history, kPast, 1, 0, hl, hr);
  std::copy_n(x.l, n, hl + kPast);
  std::copy_n(x.r, n, hr + kPast);
  const size_t taps = std::min(u.head_left.size(), kPast + 1);
  fir_into(u.head_left.data(), taps, hl + kPast, yl, n);
  fir_into(u.head_right.data(), taps, hr + kPast, yr, n);
  for (size_t j = 0; j < n; ++j) {
    const StereoFrame v{x.l[j], x.r[j]};
    u.history.push(v);
    const StereoFrame e = u.early->tick(v);
    const StereoFrame l = u.late->tick(v);
    sl[j] += yl[j] + e.l + l.l;
    sr[j] += yr[j] + e.r + l.r;
  }
}

// Per frame: the input is pushed into the 128-frame history; the input of 64
// frames back and the 128-tap up-sampled value are shaped and pushed in turn
// into the 260-entry decimation ring; the output is half the shaped input
// 64 frames further back plus 128 down taps over the shaped up-sampled
// values of the frames before this one.
void distortion_block(Waveshaper& w, Lanes x, size_t n, float* sl, float* sr) {
  constexpr size_t kUpPast = 127, kDownPast = 128, kHalfPast = 64;
  float xl[kUpPast + kBlock], xr[kUpPast + kBlock];
  float ol[kBlock] = {}, orr[kBlock] = {};
  float dl[kDownPast + kBlock], dr[kDownPast + kBlock];  // shaped up-sampled values
  float el[kHalfPast + kBlock], er[kHalfPast + kBlock];  // shaped inputs 64 frames back
  ring_history(w.history, kUpPast, 1, 0, xl, xr);
  ring_history(w.decimation, kDownPast, 2, 0, dl, dr);
  ring_history(w.decimation, kHalfPast, 2, 1, el, er);
  std::copy_n(x.l, n, xl + kUpPast);
  std::copy_n(x.r, n, xr + kUpPast);
  fir_into(w.up_kernel.data(), 128, xl + kUpPast, ol, n);
  fir_into(w.up_kernel.data(), 128, xr + kUpPast, orr, n);
  for (size_t j = 0; j < n; ++j) {
    el[kHalfPast + j] = shape(w, xl[kUpPast - 64 + j]);
    er[kHalfPast + j] = shape(w, xr[kUpPast - 64 + j]);
    dl[kDownPast + j] = shape(w, ol[j]);
    dr[kDownPast + j] = shape(w, orr[j]);
  }
  float yl[kBlock], yr[kBlock];
  for (size_t j = 0; j < n; ++j) {
    yl[j] = 0.5f * el[j];
    yr[j] = 0.5f * er[j];
  }
  fir_into(w.down_kernel.data(), 128, dl + kDownPast - 1, yl, n);
  fir_into(w.down_kernel.data(), 128, dr + kDownPast - 1, yr, n);
  for (size_t j = 0; j < n; ++j) {
    w.history.push({x.l[j], x.r[j]});
    w.decimation.push({el[kHalfPast + j], er[kHalfPast + j]});
    w.decimation.push({dl[kDownPast + j], dr[kDownPast + j]});
    sl[j] += yl[j];
    sr[j] += yr[j];
  }
}

// Audio thread: adds n frames of one unit's output into sl/sr; t0 is the
// first frame's clock.
void unit_block(FxRack& r, int unit, Lanes x, size_t n, uint64_t t0, float* sl, float* sr) {
  if (unit == 6) return reverb_block(r.reverb, x, n, sl, sr);
  if (unit == 7) return distortion_block(r.distortion, x, n, sl, sr);
  const double rate = r.rate;
  for (size_t j = 0; j < n; ++j) {
    const double t = static_cast<double>(t0 + j) / rate;
    StereoFrame v{x.l[j], x.r[j]};
    switch (unit) {
      case 0:
        lowpass(r.filter.q, unit_w(700 + 550 * std::sin(2 * kPi * 0.3 * t), r.filter.nyquist));
        v = r.filter.q.tick(v);
        break;
      case 1:
        v = delay_tick(r.delay, v);
        break;
      case 2:
        v = pingpong_tick(r.pingpong, v);
        break;
      case 3:
        v = modulated_delay_tick(r.flanger, v, t);
        break;
      case 4: {
        const double s1 = std::sin(2 * kPi * 0.4 * t);
        for (int k = 0; k < 4; ++k) {
          FxBiquad& st = r.phaser.stages[k];
          allpass(st, unit_w(600 + 250 * k + 500 * s1, r.phaser.nyquist));
          v = st.tick(v);
        }
        break;
      }
      default:
        v = modulated_delay_tick(r.chorus, v, t);
        break;
    }
    sl[j] += v.l;
    sr[j] += v.r;
  }
}

bool any_tail(const FxRack& r) {
  return std::any_of(r.tail_left.begin(), r.tail_left.end(), [](uint64_t t) { return t != 0; });
}

}  // namespace

int fx_unit_of(uint8_t kind) {
  if (kind > kFxDistortion) return -1;
  if (kind <= kFxEcho) return kind == kFxFilter ? 0 : 1;
  return kind - 1;
}

void set_fx(FxRack& rack, uint8_t kind, float wet) {
  if (!std::isfinite(wet)) wet = 0.35f;
  wet = std::min(1.0f, std::max(0.0f, wet));
  rack.kind = kind;
  if (kind == kFxNone) {
    rack.wet = 0;
    rack.dry = 1;
    return;
  }
  rack.wet = wet;
  rack.dry = 1.0f - 0.85f * wet;
  if (kind == kFxDelay) {
    rack.delay.delay_frames = 0.25 * rack.rate;
    rack.delay.feedback = 0.28f;
  } else if (kind == kFxEcho) {
    rack.delay.delay_frames = 0.45 * rack.rate;
    rack.delay.feedback = 0.45f;
  }
}

bool fx_has_work(const FxRack& r) {
  if (r.kind != kFxNone) return any_tail(r) || r.silent_frames == 0;
  return r.wet_now > 0 && any_tail(r);
}

void render_fx(FxRack& r, std::span<float> chunk, uint32_t out_rate) {
  if (r.rate != out_rate) return;
  const size_t frames = chunk.size() / 2;
  if (frames == 0) return;
  if (r.kind == kFxNone && r.wet_now == 0) {
    for (int u = 0; u < kFxUnits; ++u) {
      if (r.tail_left[u] != 0) {
        r.tail_left[u] = 0;
        r.clear_pending[u] = true;
      }
    }
    r.clock += frames;
    return;
  }

  // NaN compares unequal to 0, so it counts as sound.
  const bool silent = std::all_of(chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(2 * frames),
                                  [](float s) { return s == 0.0f; });
  r.silent_frames = silent ? r.silent_frames + frames : 0;

  const int sel = fx_unit_of(r.kind);
  if (sel >= 0) {
    if (r.clear_pending[sel]) {
      clear_unit(r, sel);
      r.clear_pending[sel] = false;
    }
    const uint64_t t = tail_frames(r, sel);
    if (t > r.silent_frames) {
      r.tail_left[sel] = t - r.silent_frames;
    } else {
      r.tail_left[sel] = 0;
      r.clear_pending[sel] = true;
    }
  }

  if (!any_tail(r)) {
    r.clock += frames;
    for (size_t i = 0; i < 2 * frames; ++i) chunk[i] *= r.dry;
    r.wet_now = r.wet;
    r.dry_now = r.dry;
    return;
  }

  // Unit by unit over sub-chunks: each frame's sum still takes the units in
  // the same order, and a unit whose tail runs out stops at the same frame.
  const float fcount = static_cast<float>(frames);
  static constexpr float kSilence[kBlock] = {};
  for (size_t at = 0; at < frames; at += kBlock) {
    const size_t n = std::min(kBlock, frames - at);
    float xl[kBlock], xr[kBlock], sl[kBlock] = {}, sr[kBlock] = {};
    for (size_t j = 0; j < n; ++j) {
      xl[j] = chunk[2 * (at + j)];
      xr[j] = chunk[2 * (at + j) + 1];
    }
    for (int u = 0; u < kFxUnits; ++u) {
      if (r.tail_left[u] == 0) continue;
      const bool selected = u == sel;
      const size_t run = selected ? n : static_cast<size_t>(std::min<uint64_t>(n, r.tail_left[u]));
      unit_block(r, u, selected ? Lanes{xl, xr} : Lanes{kSilence, kSilence}, run, r.clock, sl, sr);
      if (!selected && (r.tail_left[u] -= run) == 0) r.clear_pending[u] = true;
    }
    r.clock += n;
    for (size_t j = 0; j < n; ++j) {
      const float g = static_cast<float>(at + j + 1) / fcount;
      const float wj = r.wet_now + (r.wet - r.wet_now) * g;
      const float dj = r.dry_now + (r.dry - r.dry_now) * g;
      chunk[2 * (at + j)] = dj * xl[j] + wj * sl[j];
      chunk[2 * (at + j) + 1] = dj * xr[j] + wj * sr[j];
    }
  }
  r.wet_now = r.wet;
  r.dry_now = r.dry;
}

}  // namespace vt::audio
