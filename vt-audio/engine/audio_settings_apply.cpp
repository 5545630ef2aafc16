/*
 * Puts new settings in force and then saves them, in two stages under two locks. The save lock
 * covers the whole call; the engine state lock covers only the change of state and the reopening
 * of outputs. What the later steps need, the status and any new device list, is taken as copies
 * under the state lock, so that file writing and events run without it.
 */
#include "vt-audio/engine/audio_settings_apply.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "vt-audio/engine/engine_documents.h"
#include "vt-audio/engine/engine_ops.h"
#include "vt-audio/outputs/output_config.h"
#include "vt-audio/preview/preview_tasks.h"

namespace vt::audio {
namespace {

bool is_asio(const std::string& device) { return device.size() > 4 && device.starts_with("asio:"); }

}  // namespace

void resolve_route_device_name(const EngineState& state, Route& route) {
  std::optional<std::string> id = resolve_output_id(state, route.device);
  if (!id) return;
  for (const auto& device : state.devices) {
    if (device.id != *id) continue;
    route.name = device.name;
    return;
  }
}

EngineStatus set_audio_config(const AudioEngine& engine, AudioConfig config) {
  config = sanitize_audio_config(std::move(config));
  // Held until the file is written, so a later save cannot be overtaken.
  std::lock_guard save(*engine.save_lock);
  EngineStatus status;
  std::optional<std::vector<OutputDevice>> relisted;
  {
    auto st = engine.lock();
    resolve_route_device_name(*st, config.master);
    if (config.cue) resolve_route_device_name(*st, *config.cue);
    st->config = config;
    // Drops a pending restart, since the outputs are reopened with the new settings just below.
    st->restart_at.reset();
    apply_output_config(*st);
    if (is_asio(config.master.device) || (config.cue && is_asio(config.cue->device))) {
      st->devices = enumerate_outputs_on_helper();
      // Copied while locked, because the event is built after the lock is released.
      relisted = clone_output_devices(st->devices);
    }
    status = build_stream_status(*st);
  }
  if (relisted) emit_engine_event(engine, devices_event(output_devices_json(*relisted)));
  // A folder that cannot be created is not handled here; the write below then fails and is ignored
  // likewise.
  std::error_code ignored;
  std::filesystem::create_directories(engine.settings_path.parent_path(), ignored);
  // A failed write leaves the new settings in force for this run only.
  (void)write_audio_json(engine.settings_path, config);
  emit_engine_event(engine, status_event(engine_status_json(status)));
  restart_dropped_preview_on_helper(engine);
  return status;
}

}  // namespace vt::audio
