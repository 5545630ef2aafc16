// Building a rack for one rate and the shared per-frame pieces: the stereo
// ring, the biquad, the modulated line and the partitioned FFT convolver.
#include "vt-audio/fx/fx_rack.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <numbers>

#include "vt-audio/fx/fftw_plan_lock.h"
#include "timestretch/wide_vectors.h"

namespace vt::audio {

namespace {

// Sizes and fills a rack's delay rings, reverb responses and shaping tables from its sample rate,
// and does the per-frame work of the rings and convolvers. The reverb response is split into a
// head of up to 128 taps and two convolvers. Each convolver's block equals its first tap, so being
// one block late puts its part of the response at the right time. A convolver gathers input frame
// by frame and transforms both channels on the tick that fills a block, one after the other,
// through one shared pair of FFT buffers.
constexpr double kPi = std::numbers::pi;

[[noreturn]] void broken(const char* what) {
  std::fputs(what, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

double blackman(double u) { return 0.42 - 0.5 * std::cos(2 * kPi * u) + 0.08 * std::cos(4 * kPi * u); }
double sinc(double v) { return v == 0 ? 1.0 : std::sin(kPi * v) / (kPi * v); }

// acc += p * s over interleaved complex bins. The buffers are distinct, said
// so, so that the bins are summed side by side.
VT_WIDE_VECTORS void multiply_add_spectra(const float* __restrict p, const float* __restrict s,
                                          float* __restrict acc, size_t floats) {
  for (size_t j = 0; j < floats; j += 2) {
    acc[j] += p[j] * s[j] - p[j + 1] * s[j + 1];
    acc[j + 1] += p[j] * s[j + 1] + p[j + 1] * s[j];
  }
}

}  // namespace

// Blends the frame i pushes before the newest with the next older one. With 8 frames, pos 2 and d
// 5.25, ja is 8 + 2 - 5 = 5, giving three quarters of frame 5 and one quarter of frame 4.
StereoFrame StereoRing::read(double d) const {
  const uint64_t n = frames.size();
  const auto i = static_cast<uint64_t>(d);
  const float f = static_cast<float>(d - static_cast<double>(i));
  // The same indices as (n + pos - i) % n and (n + ja - 1) % n, without a
  // division per read: with i < n the first sum is below 2n.
  uint64_t ja = n + pos - i;
  if (ja >= n) ja -= n;
  if (ja >= n) ja %= n;
  const StereoFrame a = frames[ja];
  const StereoFrame b = frames[ja == 0 ? n - 1 : ja - 1];
  return {a.l + (b.l - a.l) * f, a.r + (b.r - a.r) * f};
}

void StereoRing::clear() {
  // Positions are kept: only the contents go.
  std::fill(frames.begin(), frames.end(), StereoFrame{});
}

// Coefficients stay; only both channels' past inputs and outputs go.
void FxBiquad::clear_state() {
  for (int c = 0; c < 2; ++c) x1[c] = x2[c] = y1[c] = y2[c] = 0;
}

ModulatedDelay new_modulated_delay(double c, double max_s, double base_s, double depth_s, double lfo_hz,
                                   float feedback) {
  ModulatedDelay m;
  m.main = StereoRing(static_cast<size_t>(std::floor(max_s * c)) + 6);
  m.base_frames = base_s * c;
  m.depth_frames = depth_s * c;
  m.lfo_hz = lfo_hz;
  m.feedback = feedback;
  return m;
}

StereoFrame modulated_delay_tick(ModulatedDelay& m, StereoFrame x, double t) {
  const double mod = std::sin(2 * kPi * m.lfo_hz * t) * m.depth_frames + m.base_frames;
  const double n2 = static_cast<double>(m.main.size() - 2);
  // This tick's frame isn't pushed yet, so read(d) reaches d + 1 frames back; hence the - 1. The
  // sweep is held to at least 128 frames: at 8000 Hz the flanger's 40 ± 16 frames always give d =
  // 127.
  const double d = std::min(n2, std::max(0.0, std::max(mod, 128.0) - 1));
  const StereoFrame y = m.main.read(d);
  // Also read before its push, so this is the output of 128 ticks ago: each trip round the
  // feedback loop takes 128 frames longer than the main delay.
  const StereoFrame z = m.feedback_ring.read(127);
  m.feedback_ring.push(y);
  m.main.push({x.l + m.feedback * z.l, x.r + m.feedback * z.r});
  return y;
}

FftConvolver::FftConvolver(std::span<const float> left, std::span<const float> right, uint64_t offset,
                           uint64_t block)
    : block_(block) {
  const uint64_t len = left.size();
  // Rounds up, so a partly filled last partition counts: 2048 taps from offset 128 in blocks of
  // 128 make 15. An offset at or past the end makes none.
  partitions_ = offset < len ? static_cast<size_t>((len - offset + block - 1) / block) : 0;
  // Stays at least 1 because tick() takes a remainder by it even when there are no partitions.
  ring_len_ = std::max<size_t>(partitions_, 1);
  const size_t bins = 2 * (block + 1);
  time_ = static_cast<float*>(fftwf_malloc(sizeof(float) * 2 * block));
  freq_ = static_cast<float*>(fftwf_malloc(sizeof(fftwf_complex) * (block + 1)));
  if (!time_ || !freq_) broken("fft");
  {
    // FFTW's planner isn't thread-safe, so making and destroying plans share this mutex; executing
    // a plan needs no lock.
    std::lock_guard lock(fftw_plan_mutex());
    const int n = static_cast<int>(2 * block);
    forward_ = fftwf_plan_dft_r2c_1d(n, time_, reinterpret_cast<fftwf_complex*>(freq_), FFTW_ESTIMATE);
    inverse_ = fftwf_plan_dft_c2r_1d(n, reinterpret_cast<fftwf_complex*>(freq_), time_, FFTW_ESTIMATE);
  }
  if (!forward_ || !inverse_) broken("fft");
  const std::span<const float> resp[2] = {left, right};
  for (int c = 0; c < 2; ++c) {
    Channel& ch = ch_[c];
    ch.parts.assign(partitions_ * bins, 0.0f);
    ch.ring.assign(ring_len_ * bins, 0.0f);
    ch.input.assign(2 * block, 0.0f);
    ch.output.assign(block, 0.0f);
    const auto& r = resp[c];
    for (size_t k = 0; k < partitions_; ++k) {
      // Taps fill only the first half. The zero second half leaves room for one block of valid
      // output per transform, and also pads a short last partition.
      std::fill_n(time_, 2 * block, 0.0f);
      const uint64_t from = offset + k * block;
      const uint64_t to = std::min<uint64_t>(std::min<uint64_t>(len, r.size()), from + block);
      for (uint64_t i = from; i < to; ++i) time_[i - from] = r[i];
      fftwf_execute(static_cast<fftwf_plan>(forward_));
      std::copy_n(freq_, bins, ch.parts.begin() + static_cast<ptrdiff_t>(k * bins));
    }
  }
}

FftConvolver::~FftConvolver() {
  {
    std::lock_guard lock(fftw_plan_mutex());
    if (forward_) fftwf_destroy_plan(static_cast<fftwf_plan>(forward_));
    if (inverse_) fftwf_destroy_plan(static_cast<fftwf_plan>(inverse_));
  }
  fftwf_free(time_);
  fftwf_free(freq_);
}

void FftConvolver::clear() {
  for (auto& ch : ch_) {
    std::fill(ch.ring.begin(), ch.ring.end(), 0.0f);
    std::fill(ch.input.begin(), ch.input.end(), 0.0f);
    std::fill(ch.output.begin(), ch.output.end(), 0.0f);
  }
  index_ = 0;  // the spectra ring keeps its position
}

// Turns the last two blocks of input into one block of output. The caller must already have moved
// ring_pos_ to the slot to overwrite, the one holding the oldest spectrum.
void FftConvolver::run_block(Channel& ch) {
  const size_t b = block_, bins = 2 * (b + 1);
  std::copy_n(ch.input.data(), 2 * b, time_);
  fftwf_execute(static_cast<fftwf_plan>(forward_));
  std::copy_n(freq_, bins, ch.ring.data() + ring_pos_ * bins);
  // The newest block becomes the older half for the next run; tick() then overwrites the second
  // half.
  std::copy(ch.input.begin() + static_cast<ptrdiff_t>(b), ch.input.end(), ch.input.begin());
  std::fill_n(freq_, bins, 0.0f);
  size_t ring_at = ring_pos_;
  // ring_pos_ steps backwards once per block, so walking forwards from it meets ever older input:
  // partition k is multiplied by the spectrum from k blocks ago.
  for (size_t k = 0; k < partitions_; ++k) {
    multiply_add_spectra(ch.parts.data() + k * bins, ch.ring.data() + ring_at * bins, freq_, bins);
    if (++ring_at == ring_len_) ring_at = 0;
  }
  // The first and last bins of a real signal's spectrum have no imaginary part, so both are forced
  // to zero before the inverse.
  freq_[1] = 0;
  freq_[bins - 1] = 0;
  fftwf_execute(static_cast<fftwf_plan>(inverse_));
  const float scale = 1.0f / static_cast<float>(2 * b);
  // The first half is spoiled by circular wrap-around, so only the second is kept. FFTW doesn't
  // normalise, hence the division by the transform length 2b.
  for (size_t j = 0; j < b; ++j) ch.output[j] = time_[b + j] * scale;
}

StereoFrame FftConvolver::tick(StereoFrame x) {
  // Taken before run_block() replaces the output, so a block's last frame still comes from the
  // previous result.
  const StereoFrame y{ch_[0].output[index_], ch_[1].output[index_]};
  ch_[0].input[block_ + index_] = x.l;
  ch_[1].input[block_ + index_] = x.r;
  if (++index_ < block_) return y;
  index_ = 0;
  // Moved once for both channels, before either runs; adding ring_len_ - 1 steps back without
  // going below zero.
  ring_pos_ = (ring_pos_ + ring_len_ - 1) % ring_len_;
  run_block(ch_[0]);
  run_block(ch_[1]);
  return y;
}

ImpulseResponses reverb_impulse_responses(uint32_t rate) {
  const double c = std::max<double>(rate, 8000);
  const size_t n = std::max<size_t>(1, static_cast<size_t>(std::floor(1.8 * c)));
  ImpulseResponses ir;
  ir.left.resize(n);
  ir.right.resize(n);
  uint32_t u = 0x5BD1E995u;
  double sum = 0;
  for (auto* side : {&ir.left, &ir.right}) {
    for (size_t i = 0; i < n; ++i) {
      // The unsigned wrap is part of the generator. Its state runs on from left to right, so the
      // two sides get different noise.
      u = u * 1664525u + 1013904223u;
      const double env = std::pow(1.0 - static_cast<double>(i) / static_cast<double>(n), 2.8);
      const double noise = 2.0 * static_cast<double>(u) / 4294967296.0 - 1.0;
      const float v = static_cast<float>(env * noise);
      (*side)[i] = v;
      sum += static_cast<double>(v) * v;
    }
  }
  const double rms = std::sqrt(sum / (2.0 * static_cast<double>(n)));
  // Brings the RMS over both sides to 0.00125. The gain stops at 10, the value the division
  // reaches at the 0.000125 threshold, so near silence isn't blown up.
  const double g = (rms < 0.000125 || !std::isfinite(rms)) ? 10.0 : 0.00125 / rms;
  // A higher rate spreads the same 1.8 s over more taps, so each is scaled down: by 0.91875 at
  // 48000 Hz. One gain for both sides keeps their balance.
  const auto gain = static_cast<float>((44100.0 / c) * g);
  for (auto* side : {&ir.left, &ir.right})
    for (auto& v : *side) v *= gain;
  return ir;
}

std::unique_ptr<FxRack> build_fx_rack(uint32_t rate) {
  const double c = std::max<double>(rate, 8000);
  auto rack = std::make_unique<FxRack>();

  rack->delay.main = StereoRing(static_cast<size_t>(std::floor(2 * c)) + 6);
  rack->delay.delay_frames = 0.25 * c;
  rack->delay.feedback = 0.28f;

  const size_t pp = static_cast<size_t>(std::floor(0.3 * c)) + 6;
  rack->pingpong.first = StereoRing(pp);
  rack->pingpong.second = StereoRing(pp);
  rack->pingpong.delay_frames = 0.3 * c;

  rack->flanger = new_modulated_delay(c, 0.05, 0.005, 0.002, 0.25, 0.6f);
  rack->chorus = new_modulated_delay(c, 0.1, 0.025, 0.006, 1.1, 0.15f);

  const ImpulseResponses ir = reverb_impulse_responses(rate);
  const size_t n = ir.left.size();
  const size_t head = std::min<size_t>(n, 128), early = std::min<size_t>(n, 2048);
  rack->reverb.head_left.assign(ir.left.begin(), ir.left.begin() + static_cast<ptrdiff_t>(head));
  rack->reverb.head_right.assign(ir.right.begin(), ir.right.begin() + static_cast<ptrdiff_t>(head));
  // Gets only the first 2048 taps, so it covers 128 to 2047 and doesn't overlap the late
  // convolver.
  rack->reverb.early = std::make_unique<FftConvolver>(std::span(ir.left).first(early),
                                                      std::span(ir.right).first(early), 128, 128);
  rack->reverb.late = std::make_unique<FftConvolver>(ir.left, ir.right, 2048, 2048);

  Waveshaper& w = rack->distortion;
  for (int i = 0; i < 256; ++i) {
    // x runs from -1 to 0.9921875 and is exactly 0 at i = 128, so the table isn't symmetric about
    // its middle.
    const double x = 2.0 * i / 256.0 - 1.0;
    w.curve[i] = static_cast<float>((40 + kPi) * x / (40 * std::fabs(x) + kPi));
  }
  // The curve's value halfway between entries 127 and 128, about -0.049 rather than 0.
  w.zero_offset = static_cast<float>((static_cast<double>(w.curve[127]) + w.curve[128]) / 2);
  for (int k = 0; k < 128; ++k) {
    // Centred between taps 63 and 64, which are therefore equal, so the kernel interpolates
    // halfway between two frames.
    w.up_kernel[k] = static_cast<float>(sinc(k - 63.5) * blackman((k + 0.5) / 128));
    // (2k - 127) / 2 is k - 63.5 and the window argument is the same too, so these taps are half
    // of up_kernel's.
    w.down_kernel[k] = static_cast<float>(0.5 * sinc((2.0 * k - 127) / 2) * blackman((2.0 * k + 1) / 256));
  }

  rack->filter.nyquist = c / 2;
  rack->phaser.nyquist = c / 2;
  rack->rate = rate;
  return rack;
}

}  // namespace vt::audio
