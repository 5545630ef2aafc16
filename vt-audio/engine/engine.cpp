/*
 * Builds the engine and answers questions about its outputs. Creation splits each return ring in
 * two: the producer goes to the decks inside the mixer, the consumer to the engine state, so songs
 * and samples let go by the decks can be collected on the other side. The mixer starts parked in
 * the state, with no output running it. The lookups further down share `resolve_output_id`, so
 * "default" means the same device to all of them.
 */
#include "vt-audio/engine/engine.h"

namespace vt::audio {

AudioEngine create_audio_engine(const std::filesystem::path& settings_path) {
  AudioConfig config = load_audio_config(settings_path);

  MixerParts main = create_mixer();
  auto tracks = make_spsc_ring<std::shared_ptr<TrackAudio>>(kRetiredTrackCapacity);
  auto samples = make_spsc_ring<std::shared_ptr<SamplerSample>>(kRetiredSampleCapacity);
  auto reports = std::make_shared<DeckReports>();

  // `reports` is copied here and into the decks handle, and moved into the engine only at the end,
  // so the three share one object.
  main.mixer->decks = create_decks(DecksInit{std::move(tracks.producer), std::move(samples.producer), reports});

  AudioEngine engine;
  engine.state = std::make_shared<EngineStateCell>();
  EngineState& st = engine.state->state;
  st.config = std::move(config);
  st.parked_mixer = std::move(main.mixer);
  st.mixer_handle = std::move(main.handle);
  st.decks_handle.reports = reports;
  st.decks_handle.retired_tracks = std::move(tracks.consumer);
  st.decks_handle.retired_samples = std::move(samples.consumer);

  engine.event_sink = std::make_shared<EventSinkSlot>();
  engine.settings_path = settings_path;
  engine.running = std::make_shared<std::atomic<bool>>(false);
  engine.measure_lock = std::make_shared<std::mutex>();
  engine.reports = std::move(reports);
  engine.recorder = std::make_shared<RecorderSlot>();
  engine.save_lock = std::make_shared<std::mutex>();
  return engine;
}

// A handle that was moved from holds null pointers, and resetting those does nothing.
AudioEngine::~AudioEngine() {
  state.reset();
  event_sink.reset();
  running.reset();
  measure_lock.reset();
  reports.reset();
  recorder.reset();
  save_lock.reset();
}

// With no output running, nothing else empties the command ring, so it is drained here. The result
// tells only whether the push fitted: on a full ring it is false even though the drain then makes
// room for later commands.
bool send_to_main_mixer(EngineState& state, MixerCommand command) {
  const bool pushed = push_mixer_command(*state.mixer_handle, std::move(command));
  if (state.parked_mixer) drain_deck_commands(*state.parked_mixer);
  return pushed;
}

std::optional<std::string> resolve_output_id(const EngineState& state, std::string_view device) {
  if (device == "default") return state.default_output_id;
  return std::string(device);
}

// False for "default" while no default output is known, even if other outputs are listed.
bool route_device_present(const EngineState& state, std::string_view device) {
  auto id = resolve_output_id(state, device);
  if (!id) return false;
  for (const auto& known : state.output_ids)
    if (known == *id) return true;
  return false;
}

// Two "default" routes match even when the default is unknown. Otherwise both must resolve:
// "default" equals "x" only while the default output's id is "x".
bool same_output(const EngineState& state, std::string_view a, std::string_view b) {
  if (a == b) return true;
  auto ra = resolve_output_id(state, a), rb = resolve_output_id(state, b);
  return ra && rb && *ra == *rb;
}

// Prefers the name in the current device list, then the one saved with the route, and last a
// general wording, so a message does not show a raw device id.
std::string output_display_name(const EngineState& state, const Route& route) {
  if (auto id = resolve_output_id(state, route.device)) {
    for (const auto& d : state.devices)
      if (d.id == *id) return d.name;
  }
  if (route.name) return *route.name;
  return route.device == "default" ? "System default output" : "The audio output";
}

}  // namespace vt::audio
