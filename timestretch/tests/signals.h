// Small signal helpers for the stretcher tests: generated fixtures, a driver
// that plays a signal through a stretcher at a speed, and measurements.
#pragma once

#include <fftw3.h>

#include <cmath>
#include <cstddef>
#include <memory>
#include <numbers>
#include <vector>

#include "timestretch/stretcher.h"
#include "timestretch/timestretch.h"

namespace vt::ts::test {

using Handle = std::unique_ptr<TimeStretcher, decltype(&stretch_destroy)>;

inline Handle make(uint32_t channels, float rate, int32_t preset = 0, int32_t spread = 1) {
  return Handle(stretch_create(channels, rate, preset, spread), &stretch_destroy);
}

// Interleaved stereo sine; both channels alike unless `phase` shifts the right one.
inline std::vector<float> stereo_sine(size_t frames, double freq, double rate, float amp = 0.5f,
                                      double phase = 0.0) {
  std::vector<float> v(frames * 2);
  for (size_t i = 0; i < frames; ++i) {
    double a = 2.0 * std::numbers::pi * freq * double(i) / rate;
    v[2 * i] = amp * float(std::sin(a));
    v[2 * i + 1] = amp * float(std::sin(a + phase));
  }
  return v;
}

// Plays `input` (interleaved, `channels` wide) through `s` in calls of
// `block` output frames at `speed` input frames per output frame, until
// `outFrames` frames are out; input past the end reads as silence.
inline std::vector<float> play(TimeStretcher* s, const std::vector<float>& input, size_t channels, double speed,
                               size_t outFrames, int32_t block = 128) {
  std::vector<float> out(outFrames * channels);
  std::vector<float> chunk;
  size_t inFrames = input.size() / channels;
  double due = 0.0;
  size_t pos = 0;
  for (size_t k = 0; k < outFrames; k += size_t(block)) {
    int32_t n = int32_t(std::min<size_t>(size_t(block), outFrames - k));
    due += double(n) * speed;
    int32_t take = int32_t(due);
    due -= take;
    chunk.assign(size_t(take) * channels, 0.0f);
    for (size_t i = 0; i < size_t(take) * channels; ++i) {
      size_t at = pos * channels + i;
      if (pos + i / channels < inFrames) chunk[i] = input[at];
    }
    stretch_process(s, chunk.data(), take, out.data() + k * channels, n);
    pos += size_t(take);
  }
  return out;
}

inline std::vector<float> channel(const std::vector<float>& v, size_t channels, size_t c, size_t from = 0,
                                  size_t count = SIZE_MAX) {
  size_t frames = v.size() / channels;
  std::vector<float> out;
  for (size_t i = from; i < frames && out.size() < count; ++i) out.push_back(v[i * channels + c]);
  return out;
}

inline double rms(const std::vector<float>& v) {
  double e = 0;
  for (float x : v) e += double(x) * x;
  return v.empty() ? 0.0 : std::sqrt(e / double(v.size()));
}

// Frequency of the strongest spectral peak, Hann-windowed and zero-padded,
// refined by a parabola through the log magnitudes around it.
inline double peak_frequency(const std::vector<float>& x, double rate) {
  const size_t n = 1 << 17;
  std::vector<double> buf(n, 0.0);
  size_t len = std::min(x.size(), n);
  for (size_t i = 0; i < len; ++i) {
    buf[i] = x[i] * (0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(i) / double(len - 1)));
  }
  std::vector<fftw_complex> spectrum(n / 2 + 1);
  fftw_plan plan = fftw_plan_dft_r2c_1d(int(n), buf.data(), spectrum.data(), FFTW_ESTIMATE);
  fftw_execute(plan);
  fftw_destroy_plan(plan);
  auto mag = [&](size_t k) { return std::log(std::hypot(spectrum[k][0], spectrum[k][1]) + 1e-30); };
  size_t best = 1;
  for (size_t k = 1; k < n / 2; ++k) {
    if (mag(k) > mag(best)) best = k;
  }
  double a = mag(best - 1), b = mag(best), c = mag(best + 1);
  double shift = 0.5 * (a - c) / (a - 2 * b + c);
  return (double(best) + shift) * rate / double(n);
}

inline bool all_finite(const std::vector<float>& v) {
  for (float x : v) {
    if (!std::isfinite(x)) return false;
  }
  return true;
}

}  // namespace vt::ts::test
