// The sampler pads' voices: samples in 256 slots, 32 voices that play them
// into the program bus (so pads pass the master gain, limiter and headphone
// mix like the decks), and the set of pads that sound. Changed only by the
// command drain, rendered once per chunk; both on the thread that owns the mixer.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <span>

#include "vt-audio/decks/deck.h"
#include "vt-audio/mixer/mixer_command.h"
#include "vt-audio/mixer/sampler_sample.h"

namespace vt::audio {

inline constexpr size_t kSampleSlots = 256;
inline constexpr size_t kSamplerVoices = 32;

struct SamplerVoice {
  double position = 0;
  uint64_t serial = 0;
  float gain = 0;
  float envelope = 1;
  uint16_t slot = 0;
  uint16_t pad = 0;
  bool releasing = false;
  bool active = false;
};

struct Sampler {
  std::array<std::shared_ptr<SamplerSample>, kSampleSlots> samples;
  std::array<SamplerVoice, kSamplerVoices> voices{};
  uint64_t voice_serial = 0;
  uint64_t playing_pads = 0;  // bit p: a voice of pad p sounded to the end of the last chunk
  float volume = 0.85f;
  float prev_volume = 0.85f;
};

using SampleReturn = ReturnPath<SamplerSample>;

// How the senders pack the values the operations carry: the trigger's gain
// as the bits of an f32 in `c`, the volume's level as the bits of an f32 in `b`.
inline SamplerPayload sampler_trigger(uint16_t slot, uint16_t pad, float gain, bool one_shot) {
  return {sampler_op::kTrigger, one_shot, slot, pad, std::bit_cast<uint32_t>(gain)};
}
inline SamplerPayload sampler_volume(float level) {
  return {sampler_op::kVolume, false, 0, std::bit_cast<uint32_t>(level), 0};
}

// Applies one sampler operation (code 27); a load takes the sample it carries.
void apply_sampler_command(Sampler& sampler, MixerCommand& command, SampleReturn& returns);

// Audio thread: adds the active voices into `program` (2 x frames samples).
void render_sampler(Sampler& sampler, uint32_t output_rate, std::span<float> program);

}  // namespace vt::audio
