/*
 * Turns pad commands into voices and adds those voices to the program bus. apply_sampler_command
 * fills and clears slots, starts voices or marks them as releasing; render_sampler then moves each
 * active voice forward and ends it. A voice names its sample by slot index and holds no reference,
 * so a slot's voices must be silenced before its sample changes.
 */
#include "vt-audio/mixer/sampler.h"

#include <algorithm>
#include <cmath>

namespace vt::audio {
namespace {

// NaN is tested first because std::clamp would let it through, and one NaN gain would spoil the
// whole bus.
float clamp_gain(float g) { return std::isnan(g) ? 0.0f : std::clamp(g, 0.0f, 2.0f); }

// Cuts voices at once, without a fade: a fading voice would go on reading the slot, at its old
// position in the new sample.
void silence_slot(Sampler& s, uint16_t slot) {
  for (auto& v : s.voices) {
    if (v.active && v.slot == slot) v.active = false;
  }
}

void release_where(Sampler& s, auto&& pick) {
  for (auto& v : s.voices) {
    if (v.active && pick(v)) v.releasing = true;
  }
}

void trigger(Sampler& s, const SamplerPayload& p) {
  if (p.a >= kSampleSlots || !s.samples[p.a]) return;
  const auto pad = static_cast<uint16_t>(p.b);
  // The pad's earlier voices fade out under the new one. They stay active meanwhile, so the new
  // voice takes another place unless all are busy.
  if (p.one_shot) release_where(s, [pad](const SamplerVoice& v) { return v.pad == pad; });
  ++s.voice_serial;
  SamplerVoice* use = nullptr;
  for (auto& v : s.voices) {
    if (!v.active) {
      use = &v;
      break;
    }
  }
  if (!use) {  // all sound: the earliest trigger gives way, the lower index on a tie
    use = &s.voices[0];
    for (auto& v : s.voices) {
      if (v.serial < use->serial) use = &v;
    }
  }
  *use = SamplerVoice{0.0, s.voice_serial, clamp_gain(std::bit_cast<float>(static_cast<uint32_t>(p.c))), 1.0f,
                      p.a, pad, false, true};
}

// Frames outside the sample read as silence, so interpolation can reach one frame before the start
// and two past the end.
float frame_at(const float* x, int64_t i, int64_t n, int c) { return i < 0 || i >= n ? 0.0f : x[2 * i + c]; }

}  // namespace

void apply_sampler_command(Sampler& s, MixerCommand& c, SampleReturn& returns) {
  const auto p = c.payload<SamplerPayload>();
  switch (p.op) {
    case sampler_op::kLoad: {
      // Taken before the slot check, so a load for a slot out of range still hands its sample
      // back.
      auto sample = c.take<std::shared_ptr<SamplerSample>>();
      silence_slot(s, p.a);
      if (p.a >= kSampleSlots) {
        returns.hand_back(std::move(sample));
        return;
      }
      // After the swap `sample` holds what the slot had before, and that goes back instead of
      // being released here.
      std::swap(s.samples[p.a], sample);
      returns.hand_back(std::move(sample));
      break;
    }
    case sampler_op::kClear:
      silence_slot(s, p.a);
      if (p.a < kSampleSlots) returns.hand_back(std::move(s.samples[p.a]));
      break;
    case sampler_op::kTrigger:
      trigger(s, p);
      break;
    case sampler_op::kStopPad:
      // Here the pad number travels in `a`; a trigger carries it in `b`.
      release_where(s, [pad = p.a](const SamplerVoice& v) { return v.pad == pad; });
      break;
    case sampler_op::kStopAll:
      release_where(s, [](const SamplerVoice&) { return true; });
      break;
    case sampler_op::kVolume:
      s.volume = clamp_gain(std::bit_cast<float>(p.b));
      break;
    default:
      break;
  }
}

void render_sampler(Sampler& s, uint32_t output_rate, std::span<float> program) {
  const uint32_t frames = static_cast<uint32_t>(program.size() / 2);
  const double rate = std::max<uint32_t>(output_rate, 1);
  // A release lasts 3 ms: at 48000 Hz the envelope falls by 1/144 a frame.
  const float release_step = 1.0f / (static_cast<float>(rate) * 0.003f);
  const float vol_from = s.prev_volume, vol_to = s.volume;
  s.prev_volume = s.volume;
  uint64_t pads = 0;
  for (auto& v : s.voices) {
    if (!v.active) continue;
    const SamplerSample* sample = v.slot < kSampleSlots ? s.samples[v.slot].get() : nullptr;
    if (!sample) {
      v.active = false;
      continue;
    }
    // Sample frames per output frame: 44100 Hz audio at a 48000 Hz output advances 0.91875.
    const double step = sample->sample_rate / rate;
    const auto n = static_cast<int64_t>(sample->samples.size() / 2);
    const float* x = sample->samples.data();
    for (uint32_t k = 0; k < frames && v.active; ++k) {
      if (v.position >= static_cast<double>(n)) {
        v.active = false;
        break;
      }
      if (v.releasing) {
        v.envelope -= release_step;
        if (v.envelope <= 0) {
          v.active = false;
          break;
        }
      }
      float l, r;
      const auto i = static_cast<int64_t>(std::floor(v.position));
      if (step == 1.0) {
        l = frame_at(x, i, n, 0);
        r = frame_at(x, i, n, 1);
      } else {
        const auto t = static_cast<float>(v.position - static_cast<double>(i));
        float out[2];
        for (int c = 0; c < 2; ++c) {
          const float pm = frame_at(x, i - 1, n, c), p0 = frame_at(x, i, n, c), p1 = frame_at(x, i + 1, n, c),
                      p2 = frame_at(x, i + 2, n, c);
          out[c] = catmull_rom(pm, p0, p1, p2, t);
        }
        l = out[0];
        r = out[1];
      }
      // k + 1 makes the last frame land on the new volume, where the next chunk's ramp begins: 0
      // to 1 over four frames gives 0.25, 0.5, 0.75, 1.
      const float g = (vol_from + (vol_to - vol_from) * static_cast<float>(k + 1) / static_cast<float>(frames)) *
                      v.gain * v.envelope;
      program[2 * k] += l * g;
      program[2 * k + 1] += r * g;
      v.position += step;
    }
    // Pads from 64 up sound but have no bit; shifting by 64 or more would be undefined.
    if (v.active && v.pad < 64) pads |= uint64_t{1} << v.pad;
  }
  s.playing_pads = pads;
}

}  // namespace vt::audio
