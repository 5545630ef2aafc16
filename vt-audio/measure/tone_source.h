// The test tone: a sine on one or both sides of a bus, faded in and out over
// 5 ms so starting and ending it never clicks. It is a mixer source like the
// preview and the measurement clicks; its length in frames is fixed by the
// rate of the first render, since the tone is made before an output is known.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "vt-audio/mixer/signal_source.h"

namespace vt::audio {

enum class ToneSide : uint8_t { both = 0, left = 1, right = 2 };

struct ToneSource final : SignalSource {
  std::optional<uint64_t> total_frames;  // fixed by the first render; UINT64_MAX is endless
  std::optional<double> seconds;         // absent: endless
  double frequency = 440.0;
  double phase = 0.0;  // cycles, in [0, 1)
  uint64_t rendered = 0;
  float amplitude = 0.0f;
  ToneSide side = ToneSide::both;

  bool render(std::span<float> buffer, uint32_t rate) override;
};

// A tone with its figures made safe: frequency in [20, 20000] Hz, length in
// [0.05, 3600] s, level in [-60, -6] dB; a value that is not a number takes
// the lower bound.
std::unique_ptr<ToneSource> make_test_tone(double frequency_hz, double seconds, float level_db, ToneSide side);

// Audio thread. Adds the tone into `buffer` (interleaved stereo; an odd last
// sample is left alone). True while the tone has frames left after this
// buffer, or ended exactly on its last frame; false once it has ended.
// Allocates nothing and takes no lock.
bool render_tone(ToneSource& tone, std::span<float> buffer, uint32_t rate);

}  // namespace vt::audio
