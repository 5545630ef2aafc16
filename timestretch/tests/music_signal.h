// Something music-like to stretch: a chord with a slow vibrato, a bass line,
// a click every half second and a little noise; a second channel is a little
// different (quieter chord and click). Shared by the stretcher's tests and
// its benchmark.
#pragma once

#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

namespace vt::ts::test {

// `channels` (1 or 2) interleaved; noise() is called once per sample, in order.
template <typename Noise>
std::vector<float> music_like(size_t frames, double rate, size_t channels, Noise noise) {
  std::vector<float> v(frames * channels);
  const double tau = 2.0 * std::numbers::pi;
  for (size_t i = 0; i < frames; ++i) {
    double t = double(i) / rate;
    double vib = 1.0 + 0.003 * std::sin(tau * 5.0 * t);
    double chord = 0.15 * (std::sin(tau * 440.0 * vib * t) + std::sin(tau * 554.37 * vib * t) +
                           std::sin(tau * 659.25 * vib * t));
    double bass = 0.25 * std::sin(tau * (t - std::floor(t) < 0.5 ? 55.0 : 73.4) * t);
    double beat = std::fmod(t, 0.5);
    double click = beat < 0.01 ? 0.5 * std::exp(-beat * 400.0) * std::sin(tau * 2000.0 * t) : 0.0;
    v[i * channels] = float(chord + bass + click) + noise();
    if (channels > 1) v[i * channels + 1] = float(0.9 * chord + bass + click * 0.8) + noise();
  }
  return v;
}

}  // namespace vt::ts::test
