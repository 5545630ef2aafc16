// Something music-like to stretch: a chord with a slow vibrato (each tone
// swings 0.3 % about its pitch five times a second), a bass line of two notes
// each half a second, a click every half second and a little noise; a second
// channel is a little different (quieter chord and click). Every tone's phase
// is the integral of its frequency, so the pitches stay where they are and the
// bass changes note without a jump. Shared by the stretcher's tests and its
// benchmark.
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
    // Seconds of the vibrato's clock: the integral of 1 + 0.003 sin(tau 5 t).
    double vib_t = t - 0.003 / (tau * 5.0) * (std::cos(tau * 5.0 * t) - 1.0);
    double chord = 0.15 * (std::sin(tau * 440.0 * vib_t) + std::sin(tau * 554.37 * vib_t) +
                           std::sin(tau * 659.25 * vib_t));
    // Cycles of the bass so far: 55 Hz for the first half of every second,
    // 73.4 Hz for the second.
    double whole = std::floor(t), part = t - whole;
    double bass_cycles = whole * 0.5 * (55.0 + 73.4) + (part < 0.5 ? 55.0 * part : 27.5 + 73.4 * (part - 0.5));
    double bass = 0.25 * std::sin(tau * bass_cycles);
    double beat = std::fmod(t, 0.5);
    double click = beat < 0.01 ? 0.5 * std::exp(-beat * 400.0) * std::sin(tau * 2000.0 * t) : 0.0;
    v[i * channels] = float(chord + bass + click) + noise();
    if (channels > 1) v[i * channels + 1] = float(0.9 * chord + bass + click * 0.8) + noise();
  }
  return v;
}

}  // namespace vt::ts::test
