// The fx command and the per-chunk run of a rack: levels ramp across each
// chunk, only running units are computed, the selected unit's tail is renewed
// at every chunk start and the others ring out on silence until their tail is
// spent. Everything here but set_fx runs on the audio thread.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "vt-audio/fx/fx_rack.h"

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
  q.b0 = (1 - alpha) / a0;
  q.b1 = -2 * k / a0;
  q.b2 = (1 + alpha) / a0;
  q.a1 = -2 * k / a0;
  q.a2 = (1 - alpha) / a0;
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

StereoFrame reverb_tick(ConvolutionReverb& u, StereoFrame v) {
  u.history.push(v);
  const uint64_t p = u.history.pos;
  float hl = 0, hr = 0;
  const size_t taps = u.head_left.size();
  for (size_t k = 0; k < taps; ++k) {
    const StereoFrame h = u.history.frames[(p - k) & 127];
    hl += u.head_left[k] * h.l;
    hr += u.head_right[k] * h.r;
  }
  const StereoFrame e = u.early->tick(v);
  const StereoFrame l = u.late->tick(v);
  return {hl + e.l + l.l, hr + e.r + l.r};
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

StereoFrame distortion_tick(Waveshaper& w, StereoFrame v) {
  w.history.push(v);
  const uint64_t p = w.history.pos;
  const StereoFrame e = w.history.frames[p ^ 64];
  StereoFrame o;
  for (int k = 0; k < 128; ++k) {
    const StereoFrame h = w.history.frames[(p - static_cast<uint64_t>(k)) & 127];
    o.l += w.up_kernel[k] * h.l;
    o.r += w.up_kernel[k] * h.r;
  }
  w.decimation.push({shape(w, e.l), shape(w, e.r)});
  w.decimation.push({shape(w, o.l), shape(w, o.r)});
  const uint64_t big = w.decimation.pos;
  const auto& ring = w.decimation.frames;
  const StereoFrame c = ring[(big + 131) % 260];
  StereoFrame out{0.5f * c.l, 0.5f * c.r};
  // Every second frame of the ring backwards from (big + 258) % 260, in the
  // same order as before, with the wrap taken once instead of a division per
  // tap.
  const uint64_t start = (big + 258) % 260;
  const uint64_t before_wrap = std::min<uint64_t>(128, start / 2 + 1);
  for (uint64_t k = 0; k < before_wrap; ++k) {
    const StereoFrame s = ring[start - 2 * k];
    out.l += w.down_kernel[k] * s.l;
    out.r += w.down_kernel[k] * s.r;
  }
  for (uint64_t k = before_wrap; k < 128; ++k) {
    const StereoFrame s = ring[start + 260 - 2 * k];
    out.l += w.down_kernel[k] * s.l;
    out.r += w.down_kernel[k] * s.r;
  }
  return out;
}

StereoFrame unit_tick(FxRack& r, int unit, StereoFrame v, double t, double s1, double s2) {
  switch (unit) {
    case 0:
      lowpass(r.filter.q, unit_w(700 + 550 * s2, r.filter.nyquist));
      return r.filter.q.tick(v);
    case 1:
      return delay_tick(r.delay, v);
    case 2:
      return pingpong_tick(r.pingpong, v);
    case 3:
      return modulated_delay_tick(r.flanger, v, t);
    case 4:
      for (int k = 0; k < 4; ++k) {
        FxBiquad& st = r.phaser.stages[k];
        allpass(st, unit_w(600 + 250 * k + 500 * s1, r.phaser.nyquist));
        v = st.tick(v);
      }
      return v;
    case 5:
      return modulated_delay_tick(r.chorus, v, t);
    case 6:
      return reverb_tick(r.reverb, v);
    default:
      return distortion_tick(r.distortion, v);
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

  const double rate = r.rate;
  const float fcount = static_cast<float>(frames);
  for (size_t j = 0; j < frames; ++j) {
    const StereoFrame x{chunk[2 * j], chunk[2 * j + 1]};
    const double t = static_cast<double>(r.clock) / rate;
    ++r.clock;
    // Only the filter and the phaser sweep.
    const bool sweeps = r.tail_left[0] != 0 || r.tail_left[4] != 0;
    const double s1 = sweeps ? std::sin(2 * kPi * 0.4 * t) : 0.0, s2 = sweeps ? std::sin(2 * kPi * 0.3 * t) : 0.0;
    StereoFrame sum;
    for (int u = 0; u < kFxUnits; ++u) {
      if (r.tail_left[u] == 0) continue;
      const StereoFrame y = unit_tick(r, u, u == sel ? x : StereoFrame{}, t, s1, s2);
      sum.l += y.l;
      sum.r += y.r;
      if (u != sel && --r.tail_left[u] == 0) r.clear_pending[u] = true;
    }
    const float g = static_cast<float>(j + 1) / fcount;
    const float wj = r.wet_now + (r.wet - r.wet_now) * g;
    const float dj = r.dry_now + (r.dry - r.dry_now) * g;
    chunk[2 * j] = dj * x.l + wj * sum.l;
    chunk[2 * j + 1] = dj * x.r + wj * sum.r;
  }
  r.wet_now = r.wet;
  r.dry_now = r.dry;
}

}  // namespace vt::audio
