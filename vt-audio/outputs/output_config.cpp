#include "vt-audio/outputs/output_config.h"

#include <algorithm>
#include <utility>
#include <variant>
#include <vector>

#include "vt-audio/outputs/output_device.h"

namespace vt::audio {
namespace {

bool is_asio(const std::string& device) { return device.size() >= 5 && device.starts_with("asio:"); }

std::string quoted(const std::string& name) { return "\u201c" + name + "\u201d"; }

void master_not_connected(EngineState& state, const Route& master) {
  state.state = uint8_t(EngineRunState::lost);
  state.message = quoted(output_display_name(state, master)) +
                  " isn't connected. Native audio will start when it is back, or choose another output in "
                  "Settings \u2192 Audio.";
}

// Whether a fresh look at the outputs still lists `device`. An output that
// failed to open because it went in the meantime (a sound server that
// crashed leaves no trace until it is asked) is waited for as one that is
// gone, not given up as a failure.
bool still_listed(std::string_view device) {
  const OutputIdsSnapshot now = collect_output_ids();
  const std::optional<std::string> id = device == "default" ? now.default_id : std::optional<std::string>(device);
  return id && std::find(now.ids.begin(), now.ids.end(), *id) != now.ids.end();
}

void push_remove_source(MixerHandle& handle, uint64_t id) {
  MixerCommand command;
  command.code = cmd::kRemoveSource;
  command.set_payload(SourceIdPayload{id});
  push_mixer_command(handle, std::move(command));  // a full ring drops it, unreported
}

// An output thread that ended abnormally keeps its mixer, so none comes back
// to park. Rather than end the process, the engine goes on with a fresh main
// mixer and fresh decks; what the lost decks held is gone with them.
void replace_lost_main_mixer(EngineState& state) {
  MixerParts main = create_mixer();
  auto tracks = make_spsc_ring<std::shared_ptr<TrackAudio>>(kRetiredTrackCapacity);
  auto samples = make_spsc_ring<std::shared_ptr<SamplerSample>>(kRetiredSampleCapacity);
  main.mixer->decks =
      create_decks(DecksInit{std::move(tracks.producer), std::move(samples.producer), state.decks_handle.reports});
  {
    std::lock_guard tracks_lock(state.decks_handle.tracks_lock);
    state.decks_handle.retired_tracks = std::move(tracks.consumer);
  }
  {
    std::lock_guard samples_lock(state.decks_handle.samples_lock);
    state.decks_handle.retired_samples = std::move(samples.consumer);
  }
  state.parked_mixer = std::move(main.mixer);
  state.mixer_handle = std::move(main.handle);
  for (auto& slot : state.deck_slots) slot.reset();
}

}  // namespace

void stop_output_streams(EngineState& state) {
  std::vector<uint64_t> removals = std::move(state.tone_ids);
  state.tone_ids.clear();
  if (state.preview) {
    // The preview's playback record is released with its source; the
    // position it reached is what a later restart starts from.
    if (state.preview->player) {
      state.preview->position_ms = state.preview->player->position_ms();
      state.preview->player.reset();
      state.preview->dropped = true;
    }
    removals.push_back(state.preview->source_id);
  }
  for (auto& stream : state.streams) {
    if (!stream->mixer_handle) continue;
    for (uint64_t id : removals) push_remove_source(*stream->mixer_handle, id);
  }

  std::vector<std::unique_ptr<OutputStream>> former = std::move(state.streams);
  state.streams.clear();
  for (auto& stream : former) {
    shutdown_output_thread(*stream);  // the exit text is of no use once stopping
    if (stream->main && stream->parked_mixer) {
      std::unique_ptr<Mixer> mixer = std::move(stream->parked_mixer);
      drain_deck_commands(*mixer);
      state.parked_mixer = std::move(mixer);
    }
    if (stream->mixer_handle) drain_mixer_retired(*stream->mixer_handle);
    stream.reset();
  }
  drain_deck_retired(state.decks_handle);
}

bool cue_separate(const EngineState& state) {
  for (const auto& stream : state.streams) {
    if (!stream->main) continue;
    if (!stream->carries_cue || !stream->info.cue_channels) return false;
    return !stream->info.master_channels || *stream->info.master_channels != *stream->info.cue_channels;
  }
  return false;
}

void apply_output_config(EngineState& state) {
  stop_output_streams(state);
  state.warning.reset();
  if (!state.config.enabled) {
    state.state = uint8_t(EngineRunState::off);
    state.message.reset();
    return;
  }

  const Route master = state.config.master;
  const std::optional<Route> cue = state.config.cue;
  const uint8_t preset = uint8_t(state.config.preset);
  const Custom custom = state.config.custom;

  if (!route_device_present(state, master.device)) {
    master_not_connected(state, master);
    return;
  }

  std::optional<ChannelPair> master_cue = master.channels;
  std::unique_ptr<OutputStream> headphones;
  if (cue) {
    if (is_asio(cue->device) && is_asio(master.device) && !same_output(state, cue->device, master.device)) {
      state.warning =
          "ASIO allows one driver at a time: put the headphones on the master's ASIO device (other outputs) or on "
          "an ALSA output. The preview plays on the master output meanwhile.";
    } else if (same_output(state, cue->device, master.device)) {
      master_cue = cue->channels;
    } else if (!route_device_present(state, cue->device)) {
      state.warning = quoted(output_display_name(state, *cue)) +
                      " (headphones) isn't connected. The preview plays on the master output instead.";
    } else {
      MixerParts own = create_mixer();
      OpenOutcome opened = open_output_stream(cue->device, std::nullopt, cue->channels, preset, custom,
                                              std::move(own.mixer), own.handle, false);
      if (auto* stream = std::get_if<std::unique_ptr<OutputStream>>(&opened)) {
        headphones = std::move(*stream);
        master_cue.reset();
      } else {
        state.warning = "The headphone output didn't open: " + std::get<OpenFailure>(opened).text +
                        " The preview plays on the master output instead.";
      }
    }
  }

  if (!state.parked_mixer) replace_lost_main_mixer(state);
  OpenOutcome opened = open_output_stream(master.device, master.channels, master_cue, preset, custom,
                                          std::move(state.parked_mixer), state.mixer_handle, true);
  if (auto* failure = std::get_if<OpenFailure>(&opened)) {
    state.parked_mixer = std::move(failure->mixer);
    if (!state.parked_mixer) replace_lost_main_mixer(state);
    if (headphones) shutdown_output_stream(std::move(headphones));
    if (!is_asio(master.device) && !still_listed(master.device)) {
      master_not_connected(state, master);
      return;
    }
    state.state = uint8_t(EngineRunState::error);
    state.message = failure->text;
    return;
  }

  state.streams.push_back(std::move(std::get<std::unique_ptr<OutputStream>>(opened)));
  if (headphones) state.streams.push_back(std::move(headphones));
  state.state = uint8_t(EngineRunState::running);
  state.message.reset();
  state.opens += 1;

  MixerCommand levels;
  levels.code = cmd::kMasterLevels;
  levels.set_payload(MasterLevelsPayload{state.master_levels[0], state.master_levels[1], state.master_levels[2],
                                         state.master_levels[3], cue_separate(state)});
  push_mixer_command(*state.mixer_handle, std::move(levels));
  // A preview dropped with the old outputs is restarted by the caller once
  // the lock is released (`restart_dropped_preview`): its file may be slow.
}

}  // namespace vt::audio
