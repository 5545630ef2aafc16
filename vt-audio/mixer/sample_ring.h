// The ring of 32-bit float samples between one writing and one reading
// thread (the preview's decoder and the audio thread; the audio thread and
// the recorder). It is the engine's single-producer single-consumer ring with
// float entries; these helpers give the two policies its users need.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

#include "vt-audio/mixer/spsc_ring.h"

namespace vt::audio {

using SampleRingProducer = SpscProducer<float>;
using SampleRingConsumer = SpscConsumer<float>;

struct SampleRing {
  SampleRingProducer producer;
  SampleRingConsumer consumer;
};

// Allocates the buffer (at least one slot); it never grows.
inline SampleRing new_sample_ring(uint64_t capacity) {
  auto ring = make_spsc_ring<float>(capacity);
  return {std::move(ring.producer), std::move(ring.consumer)};
}

// Writes as many of `samples` as fit; returns how many.
inline uint64_t write_samples(SampleRingProducer& producer, std::span<const float> samples) {
  const uint64_t k = std::min<uint64_t>(producer.free_slots(), samples.size());
  return producer.write_all(samples.first(k)) ? k : 0;
}

// Reads whole stereo frames: min(out.size(), held) rounded down to even.
inline uint64_t read_frames(SampleRingConsumer& consumer, std::span<float> out) {
  const uint64_t k = std::min<uint64_t>(consumer.held(), out.size()) & ~uint64_t{1};
  return consumer.read(out.first(k));
}

}  // namespace vt::audio
