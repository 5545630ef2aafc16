// The mixer: the audio thread's side (`Mixer`) and the control side
// (`MixerHandle`). Application threads never touch a Mixer while an output
// runs it; they push `MixerCommand` records through the handle, and the audio
// thread takes them all at the start of each block. Sources and taps the audio
// thread lets go travel back through return rings and are freed by whoever
// drains the handle (the supervisor, or the output configuration when outputs
// stop).
//
// A Mixer is always in exactly one place: parked in the engine state, inside
// one output thread, or on its way between them (it moves as a unique_ptr).
// The main mixer carries the decks; a headphone output's mixer has none.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "vt-audio/decks/decks.h"
#include "vt-audio/mixer/mixer_command.h"
#include "vt-audio/recorder/recorder_tap.h"
#include "vt-audio/mixer/signal_source.h"
#include "vt-audio/mixer/spsc_ring.h"

namespace vt::audio {

inline constexpr uint64_t kCommandRingCapacity = 1024;
inline constexpr uint64_t kRetiredSourceCapacity = 1024;
inline constexpr uint64_t kRetiredTapCapacity = 4;
inline constexpr size_t kSourceRoom = 64;
inline constexpr uint32_t kChunkFrames = 8192;
inline constexpr size_t kScratchSamples = 2 * kChunkFrames;

// Peaks of the last blocks. Written by the audio thread, read by the status.
struct MixerMeters {
  std::atomic<float> master_peak{0.0f};
  std::atomic<float> headphone_peak{0.0f};
};

struct MixerSource {
  std::unique_ptr<SignalSource> source;
  uint64_t id = 0;
  float gain = 1.0f;
  float target_gain = 1.0f;
  bool to_headphones = false;
  bool paused = false;
};

// Everything here belongs to the thread that owns the mixer.
struct Mixer {
  std::vector<MixerSource> sources;  // room for 64; growing past it is the one allowed allocation
  std::vector<float> scratch;        // 16384 floats: each source renders into it
  SpscConsumer<MixerCommand> commands;
  SpscProducer<std::unique_ptr<SignalSource>> retired;
  // A second recorder tap is never installed; it goes back this way.
  SpscProducer<std::unique_ptr<RecorderTapWriter>> retired_taps;
  std::shared_ptr<MixerMeters> meters;
  std::unique_ptr<Decks> decks;
  // Time-base microseconds at which the first frame of the block being
  // rendered is heard; the output thread sets it before each render.
  uint64_t output_time_us = 0;
  // The first tap received stays for the mixer's whole life.
  std::unique_ptr<RecorderTapWriter> tap;
  // Final gains of the master and headphone buses, before the tap and meters.
  float master_gain = 1.0f;
  float cue_gain = 1.0f;
  // The time base the block clock reads (microseconds); tests substitute it.
  uint64_t (*clock_us)() = nullptr;
};

class MixerHandle {
 public:
  std::shared_ptr<MixerMeters> meters;

 private:
  friend struct MixerParts create_mixer();
  friend bool push_mixer_command(MixerHandle& handle, MixerCommand command);
  friend void drain_mixer_retired(MixerHandle& handle);

  std::mutex producer_lock_;
  SpscProducer<MixerCommand> commands_;
  std::mutex retired_lock_;
  SpscConsumer<std::unique_ptr<SignalSource>> retired_;
  SpscConsumer<std::unique_ptr<RecorderTapWriter>> retired_taps_;
};

struct MixerParts {
  std::unique_ptr<Mixer> mixer;
  std::shared_ptr<MixerHandle> handle;
};

// A new parked mixer without decks and its handle; every ring and buffer the
// audio thread will use is allocated here.
MixerParts create_mixer();

// Any thread but the audio thread. True when the command went into the ring;
// false when the ring was full, and the command (with what it owns) has then
// been released on the calling thread. Takes only the handle's producer lock.
bool push_mixer_command(MixerHandle& handle, MixerCommand command);

// Frees every source and tap the audio thread handed back, on the calling thread.
void drain_mixer_retired(MixerHandle& handle);

// The thread that owns the mixer: applies every waiting command in order.
// Mixer codes act on the mixer; deck codes and 25 to 27 go to the decks (or
// are released when the mixer has none or the deck index is out of range).
// Takes no lock and never waits.
void drain_deck_commands(Mixer& mixer);

// Audio thread: renders one device period into `master` (interleaved stereo,
// n samples) and `cue` (at least n samples): commands, decks, sources, bus
// gains, recorder tap, meters. Takes no lock, frees nothing, allocates only
// when a source is added past the reserved room.
void render_mix(Mixer& mixer, std::span<float> master, std::span<float> cue, uint32_t rate);

}  // namespace vt::audio
