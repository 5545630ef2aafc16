#include "vt-audio/engine/engine_start.h"

#include <thread>
#include <utility>

#include "os/audio.h"
#include "os/thread.h"
#include "vt-audio/outputs/asio/asio_probe_task.h"
#include "vt-audio/decks/deck_reports_thread.h"
#include "vt-audio/engine/engine_documents.h"
#include "vt-audio/engine/engine_ops.h"
#include "vt-audio/engine/engine_status.h"
#include "vt-audio/outputs/output_config.h"
#include "vt-audio/preview/preview_status.h"
#include "vt-audio/preview/preview_tasks.h"

namespace vt::audio {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

bool is_asio(const std::string& device) { return device.size() >= 5 && device.starts_with("asio:"); }

// Whether opening the outputs from these settings may start an ASIO driver.
bool opens_asio(const AudioConfig& config) {
  return is_asio(config.master.device) || (config.cue && is_asio(config.cue->device));
}

// Whether this round may open the outputs and start an ASIO driver: an
// output check, or an output thread that ended and may be restarted.
bool round_may_open_asio(const EngineState& st, uint64_t round) {
  if (!opens_asio(st.config)) return false;
  if (round % 4 == 0) return true;
  for (const auto& stream : st.streams)
    if (stream->thread && output_thread_finished(*stream)) return true;
  return false;
}

void pause_all_decks(EngineState& st) {
  MixerCommand command;
  command.code = cmd::kPauseAllDecks;
  push_mixer_command(*st.mixer_handle, std::move(command));  // a full ring drops it
}

json status_of(EngineState& st) { return status_event(engine_status_json(build_stream_status(st))); }

// A driver asked to be reset: reopen everything at once.
void restart_steps(EngineState& st, const std::string& device, Clock::time_point now, bool asio_use_held,
                   std::vector<json>& events) {
  if (opens_asio(st.config) && !asio_use_held) {
    // A probe or settings change may be starting a driver: the next output
    // check reopens, with the one-driver lock.
    stop_output_streams(st);
    st.state = uint8_t(EngineRunState::lost);
    st.restart_at = now;
    pause_all_decks(st);
    events.push_back(restarted_event(device));
    return;
  }
  apply_output_config(st);
  if (st.state == uint8_t(EngineRunState::running)) {
    st.recoveries += 1;  // only an output that really plays again counts
  } else {
    st.state = uint8_t(EngineRunState::lost);
    st.restart_at = now + kAsioRetryDelay;
    pause_all_decks(st);
  }
  events.push_back(restarted_event(device));
}

void loss_steps(EngineState& st, const std::string& device, const StreamExit& exit, Clock::time_point now,
                std::vector<json>& events) {
  pause_all_decks(st);
  // Stopping keeps the preview's position; the next opening restarts it paused there.
  if (st.preview) st.preview->paused = true;
  stop_output_streams(st);
  st.state = uint8_t(EngineRunState::lost);
  const std::string detail =
      exit.kind == StreamExit::Kind::failed && !exit.text.empty() ? " (" + exit.text + ")" : std::string();
  st.message = "\u201c" + device + "\u201d stopped or was disconnected" + detail +
               ". Native audio is paused; the preview will wait where it was. Reconnect it, or choose another "
               "output in Settings \u2192 Audio.";
  st.losses += 1;
  if (is_asio(st.config.master.device)) st.restart_at = now + kAsioRetryDelay;
  events.push_back(device_lost_event(st.message));
}

void output_check(EngineState& st, Clock::time_point now, bool asio_use_held, std::vector<json>& events) {
  // Without the one-driver lock the whole check waits for the next one, so
  // a default or device change seen now is not lost.
  if (opens_asio(st.config) && !asio_use_held) return;
  OutputIdsSnapshot ids = collect_output_ids();
  const bool default_changed = ids.default_id != st.default_output_id;
  const bool ids_changed = ids.ids != st.output_ids || default_changed;
  st.output_ids = std::move(ids.ids);
  st.default_output_id = std::move(ids.default_id);
  if (ids_changed) {
    st.devices = collect_output_devices();
    events.push_back(devices_event(output_devices_json(st.devices)));
  }

  const bool asio_master = is_asio(st.config.master.device);
  if (st.state == uint8_t(EngineRunState::lost)) {
    if (!route_device_present(st, st.config.master.device)) return;
    if (asio_master && st.restart_at && now < *st.restart_at) return;
    std::optional<std::string> before = st.message;
    apply_output_config(st);
    if (st.state == uint8_t(EngineRunState::running)) {
      st.recoveries += 1;
      st.restart_at.reset();
      events.push_back(recovered_event());
    } else if (asio_master) {
      st.state = uint8_t(EngineRunState::lost);
      st.message = std::move(before);
      st.restart_at = now + kAsioRetryDelay;
    }
    return;
  }
  if (st.state != uint8_t(EngineRunState::running)) return;
  if (default_changed) {
    for (const auto& stream : st.streams) {
      if (stream->requested_device_id != "default") continue;
      if (st.default_output_id && stream->info.device_id == *st.default_output_id) continue;
      st.default_changes += 1;
      apply_output_config(st);
      events.push_back(default_changed_event());
      break;
    }
    return;
  }
  if (ids_changed && st.warning && st.config.cue && route_device_present(st, st.config.cue->device))
    apply_output_config(st);  // the headphone output is back
}

// Reports the preview's end once and its progress every second round. True
// when a progress event was appended (always last).
bool preview_steps(EngineState& st, std::vector<json>& events) {
  PreviewRecord* p = st.preview ? &*st.preview : nullptr;
  const bool ended = p && p->player && p->player->ended.load(std::memory_order_acquire);
  if (ended && !p->end_reported) {
    p->end_reported = true;
    events.push_back(preview_ended_event(p->key));
  }
  const bool odd = st.watch_ticks % 2 == 1;
  st.watch_ticks += 1;  // wraps
  if (!odd || !p || !p->player || p->paused || ended) return false;
  events.push_back(preview_event(preview_status_json(preview_status_snapshot(st))));
  return true;
}

}  // namespace

std::vector<json> audio_watch_round(EngineState& st, uint64_t round, Clock::time_point now, bool asio_use_held) {
  std::vector<json> events;
  const uint8_t state_before = st.state;
  const std::optional<std::string> message_before = st.message;
  for (auto& stream : st.streams)
    if (stream->mixer_handle) drain_mixer_retired(*stream->mixer_handle);
  drain_deck_retired(st.decks_handle);

  for (auto& stream : st.streams) {
    if (!stream->thread || !output_thread_finished(*stream)) continue;
    const StreamExit exit = shutdown_output_thread(*stream);
    const std::string device = stream->info.device_name;
    if (exit.kind == StreamExit::Kind::reset_requested) {
      restart_steps(st, device, now, asio_use_held, events);
    } else {
      loss_steps(st, device, exit, now, events);
    }
    break;  // one ended thread per round
  }

  if (round % 4 == 0) output_check(st, now, asio_use_held, events);
  const bool preview_event_due = preview_steps(st, events);

  // A round that only reports the preview's progress sends no status; one
  // that changed the state or its message always does, event or not.
  const bool state_changed = st.state != state_before || st.message != message_before;
  if (events.size() > (preview_event_due ? 1u : 0u) || state_changed) events.push_back(status_of(st));
  return events;
}

void audio_watch_loop(AudioEngine engine) {
  // The output checks list devices on this thread.
  os::AudioThreadScope thread_scope(os::audio_backend());
  uint64_t round = 0;
  while (engine.running->load()) {
    std::this_thread::sleep_for(kWatchPeriod);
    audio_watch_step(engine, ++round, Clock::now());
  }
}

void audio_watch_step(const AudioEngine& engine, uint64_t round, Clock::time_point now) {
  // The one-driver lock comes before the engine state lock, as for probes
  // and settings changes, and is never waited for with the engine lock held.
  std::unique_lock<std::mutex> one_driver(asio_driver_use_lock(), std::defer_lock);
  bool may_open_asio = false;
  {
    auto st = engine.lock();
    may_open_asio = round_may_open_asio(*st, round);
  }
  if (may_open_asio) one_driver.lock();
  std::vector<json> events;
  bool reopened = false;
  {
    auto st = engine.lock();
    const uint64_t opens = st->opens;
    events = audio_watch_round(*st, round, now, one_driver.owns_lock());
    reopened = st->opens != opens;
  }
  if (one_driver.owns_lock()) one_driver.unlock();
  for (auto& event : events) emit_engine_event(engine, std::move(event));
  // Only after an opening: a file that keeps failing is not retried each round.
  if (reopened) restart_dropped_preview_on_helper(engine);
}

void start_audio_engine(EngineEventSink sink, AudioEngine engine) {
  install_event_sink(*engine.event_sink, std::move(sink));
  if (engine.running->exchange(true)) return;  // started before: only the sink changed
  json status;
  {
    std::lock_guard<std::mutex> one_driver(asio_driver_use_lock());
    auto st = engine.lock();
    OutputIdsSnapshot ids = output_ids_on_helper();
    st->output_ids = std::move(ids.ids);
    st->default_output_id = std::move(ids.default_id);
    st->devices = enumerate_outputs_on_helper();
    apply_output_config(*st);
    status = status_of(*st);
  }
  emit_engine_event(engine, std::move(status));
  restart_dropped_preview_on_helper(engine);
  // Without either thread the engine still plays; it only stops reporting
  // the decks or following devices.
  (void)os::spawn_detached({"deck-reports"}, [engine] { deck_reports_loop(engine); });
  (void)os::spawn_detached({"audio-watch"}, [engine] { audio_watch_loop(engine); });
}

void reopen_outputs_after_resume(AudioEngine engine, std::chrono::milliseconds delay) {
  std::this_thread::sleep_for(delay);
  json status;
  {
    std::lock_guard<std::mutex> one_driver(asio_driver_use_lock());
    auto st = engine.lock();
    if (!st->config.enabled) return;
    st->devices = enumerate_outputs_on_helper();
    st->restart_at.reset();
    apply_output_config(*st);
    status = status_of(*st);
  }
  emit_engine_event(engine, std::move(status));
  restart_dropped_preview_on_helper(engine);
}

}  // namespace vt::audio
