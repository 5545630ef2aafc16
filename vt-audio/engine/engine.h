// The audio engine: one per process, made once at set-up from "audio.json".
// `AudioEngine` is the handle every audio-touching part of the program holds:
// cheap to copy, and every copy reaches the same engine state (behind the
// engine state lock), event sink slot, running flag, measurement lock, deck
// reports and recorder slot. Making the engine opens no output; the engine
// start does that later on a thread of its own.
//
// Lock order: the engine state lock first; under it a mixer handle's locks and
// the deck return rings' locks may be taken, never the reverse. The audio
// thread takes none of them. Events are emitted after the state lock is
// released.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The full JSON type: a deck slot keeps its stems load's report as a value.
#include <nlohmann/json.hpp>

#include "vt-audio/engine/audio_config.h"
#include "vt-audio/decks/deck_reports.h"
#include "vt-audio/stems/deck_stems.h"
#include "vt-audio/decks/decks.h"
#include "vt-audio/engine/engine_events.h"
#include "vt-audio/measure/latency_report.h"
#include "vt-audio/measure/loopback_capture.h"
#include "vt-audio/mixer/mixer.h"
#include "vt-audio/outputs/output_device.h"
#include "vt-audio/outputs/output_stream.h"
#include "vt-audio/preview/preview_record.h"
#include "vt-audio/engine/sample_map.h"
#include "vt-audio/mixer/sampler_sample.h"
#include "vt-audio/decks/track_audio.h"

namespace vt::audio {

// What is loaded on one deck.
struct DeckSlotStems {
  std::string key;
  std::shared_ptr<DeckStems> stems;
  nlohmann::json report;  // the stems load's report, shown unchanged in diagnostics
};
struct DeckSlot {
  std::string track_id;
  uint32_t gen = 0;
  std::shared_ptr<TrackAudio> track;
  std::optional<DeckSlotStems> stems;
};

// Engine state byte.
enum class EngineRunState : uint8_t { off = 0, running = 1, lost = 2, error = 3 };

// All mutable engine state; every member is read and written under the
// engine state lock only.
struct EngineState {
  AudioConfig config;  // the settings in force
  std::vector<std::unique_ptr<OutputStream>> streams;
  std::optional<std::string> message;  // last failure text of the status
  std::optional<std::string> warning;
  std::vector<OutputDevice> devices;
  std::vector<std::string> output_ids;
  std::optional<std::string> default_output_id;
  std::optional<PreviewRecord> preview;
  std::vector<uint64_t> tone_ids;
  std::optional<LatencyReport> latency;
  std::optional<LatencyReport> web_latency;
  std::unique_ptr<LoopbackCapture> capture;
  std::unique_ptr<Mixer> parked_mixer;  // the main mixer while no output runs it
  std::shared_ptr<MixerHandle> mixer_handle;
  DecksHandle decks_handle;
  std::array<std::optional<DeckSlot>, 4> deck_slots;
  SampleMap samples;  // the sampler's loaded keys
  std::optional<std::chrono::steady_clock::time_point> restart_at;
  uint64_t next_source_id = 1;
  uint64_t opens = 0;
  uint64_t losses = 0;
  uint64_t recoveries = 0;
  uint64_t default_changes = 0;
  std::array<uint32_t, 4> load_generations{};
  uint64_t sample_clock = 0;  // the sample map's use counter
  std::array<float, 4> master_levels{0.85f, 1.0f, 0.5f, 1.0f};  // volume, program, hp mix, hp volume
  uint32_t watch_ticks = 0;
  uint8_t state = 0;  // EngineRunState
};

struct RecorderBundle;  // the mix recorder's records, kept for the engine's life

// The recorder's slot in the engine: empty until the first recording starts.
struct RecorderSlot {
  std::mutex lock;
  std::shared_ptr<RecorderBundle> bundle;
};

// The engine state and its lock.
struct EngineStateCell {
  std::mutex lock;
  EngineState state;
};

// Access to the engine state with its lock held.
class EngineGuard {
 public:
  explicit EngineGuard(EngineStateCell& cell) : lock_(cell.lock), state_(&cell.state) {}
  EngineState& operator*() const { return *state_; }
  EngineState* operator->() const { return state_; }

 private:
  std::unique_lock<std::mutex> lock_;
  EngineState* state_;
};

class AudioEngine {
 public:
  // Copying is `clone_audio_engine`: the path and one more reference to each
  // shared part. Destroying a copy is `drop_audio_engine`.
  AudioEngine(const AudioEngine&) = default;
  AudioEngine& operator=(const AudioEngine&) = default;
  AudioEngine(AudioEngine&&) = default;
  AudioEngine& operator=(AudioEngine&&) = default;
  // Releases the shared parts in a fixed order, state first.
  ~AudioEngine();
  // An empty handle reaches no engine (a holder filled in later); only
  // `create_audio_engine` makes one that does.
  AudioEngine() = default;

  EngineGuard lock() const { return EngineGuard(*state); }

  std::shared_ptr<EngineStateCell> state;
  std::shared_ptr<EventSinkSlot> event_sink;
  std::filesystem::path settings_path;  // full path of "audio.json"
  std::shared_ptr<std::atomic<bool>> running;  // set by the engine start; read without a lock
  // Taken without waiting by a latency measurement or output check for its
  // whole run.
  std::shared_ptr<std::mutex> measure_lock;
  // The waits of a latency measurement or output check; empty: real time.
  // Tests pace them by what a simulated device has played instead.
  std::function<void(uint32_t ms)> measurement_sleep;
  std::shared_ptr<DeckReports> reports;
  std::shared_ptr<RecorderSlot> recorder;
  // Held by a settings save from applying the new settings until "audio.json"
  // is written, so two saves cannot leave the older settings in the file.
  // Taken before the engine state lock, never under it.
  std::shared_ptr<std::mutex> save_lock;
};

// Makes the engine from the settings file (the defaults when it is missing or
// refused). Never fails with a value; the file is not rewritten.
AudioEngine create_audio_engine(const std::filesystem::path& settings_path);

inline AudioEngine clone_audio_engine(const AudioEngine& engine) { return engine; }

inline void emit_engine_event(const AudioEngine& engine, nlohmann::json event) {
  emit_engine_event(*engine.event_sink, std::move(event));
}

// The operations below expect the engine state lock to be held.

// Pushes a command to the main mixer and, while the mixer is parked, applies
// every waiting command to it at once on the calling thread. False when the
// ring was full (the command has then been released).
bool send_to_main_mixer(EngineState& state, MixerCommand command);

// "default" gives the default output's id (none when unknown); any other text itself.
std::optional<std::string> resolve_output_id(const EngineState& state, std::string_view device);

// Whether the device resolves to an id in the last look at the outputs
// (byte equality).
bool route_device_present(const EngineState& state, std::string_view device);

// Equal texts, or both resolve to the same id.
bool same_output(const EngineState& state, std::string_view a, std::string_view b);

// The name messages use for a route's output.
std::string output_display_name(const EngineState& state, const Route& route);

}  // namespace vt::audio
