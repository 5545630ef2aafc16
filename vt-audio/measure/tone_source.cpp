/*
 * Builds a sine tone and adds it to stereo buffers one block at a time. make_test_tone bounds the
 * settings; the first render turns the length into frames, and `rendered` and `phase` then carry
 * the position from block to block. Later renders need the same rate, because the frame total
 * isn't worked out again.
 */
#include "vt-audio/measure/tone_source.h"

#include <cmath>
#include <limits>
#include <numbers>

namespace vt::audio {
namespace {

constexpr uint64_t kEndless = std::numeric_limits<uint64_t>::max();

uint64_t frames_for(std::optional<double> seconds, uint32_t rate) {
  if (!seconds) return kEndless;
  const double frames = std::trunc(*seconds * double(rate));
  // Tested before the cast, since converting NaN or a negative whole number to uint64_t is
  // undefined.
  if (std::isnan(frames) || frames <= 0.0) return 0;
  // 2^64 is the first double past the range.
  if (frames >= 18446744073709551616.0) return kEndless;
  return uint64_t(frames);
}

// fmax/fmin pass over NaN, so a value that is not a number lands on the lower bound.
template <class T>
T clamp_defined(T v, T lo, T hi) {
  return std::fmin(std::fmax(v, lo), hi);
}

}  // namespace

std::unique_ptr<ToneSource> make_test_tone(double frequency_hz, double seconds, float level_db, ToneSide side) {
  auto tone = std::make_unique<ToneSource>();
  tone->seconds = clamp_defined(seconds, 0.05, 3600.0);
  tone->frequency = clamp_defined(frequency_hz, 20.0, 20000.0);
  tone->amplitude = std::pow(10.0f, clamp_defined(level_db, -60.0f, -6.0f) / 20.0f);
  tone->side = side;
  return tone;
}

bool ToneSource::render(std::span<float> buffer, uint32_t rate) { return render_tone(*this, buffer, rate); }

bool render_tone(ToneSource& tone, std::span<float> buffer, uint32_t rate) {
  if (!tone.total_frames) tone.total_frames = frames_for(tone.seconds, rate);
  const uint64_t total = *tone.total_frames;
  const size_t samples = buffer.size() & ~size_t{1};
  if (samples == 0) return true;

  const uint64_t fade = uint64_t(0.005 * double(rate));
  const double step = rate == 0 ? 0.0 : tone.frequency / double(rate);
  const bool endless = total == kEndless;
  for (size_t s = 0; s < samples; s += 2) {
    const uint64_t i = tone.rendered;
    if (!endless && i >= total) return false;
    const uint64_t left = endless ? kEndless : total - i;  // frames left, this one included
    float ramp = 1.0f;
    // At 48,000 Hz the fade is 240 frames: frame 0 is silent and frame 120 is at half level. The
    // last frame has `left` at 1 and so plays at 1/240.
    if (i < fade) {
      ramp = float(i) / float(fade);
    } else if (!endless && left < fade) {
      ramp = float(left) / float(fade);
    }
    const float v = float(std::sin(2.0 * std::numbers::pi * tone.phase)) * tone.amplitude * ramp;
    if (tone.side != ToneSide::right) buffer[s] += v;
    if (tone.side != ToneSide::left) buffer[s + 1] += v;
    tone.phase += step;
    // Keeping the phase below one cycle preserves the sine's precision on long or endless tones.
    tone.phase -= std::floor(tone.phase);
    tone.rendered = i + 1;
  }
  return true;
}

}  // namespace vt::audio
