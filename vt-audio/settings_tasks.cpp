/*
 * Applies new audio settings and lists outputs. Applying takes the ASIO driver lock, the save lock
 * and then the state lock, and that order must hold to avoid deadlock. The state is changed and
 * copied under all three; the file and the events follow once the state lock is released.
 */
#include "vt-audio/settings_tasks.h"

#include <filesystem>
#include <mutex>
#include <optional>

#include "vt-audio/asio_probe_task.h"
#include "vt-audio/engine_documents.h"
#include "vt-audio/engine_ops.h"
#include "vt-audio/output_config.h"

namespace vt::audio {
namespace {

// True only for a prefix: "asio:X" matches, "my asio:X" does not.
bool names_asio_driver(const std::string& device) { return device.rfind("asio:", 0) == 0; }

}  // namespace

void resolve_route_device_name(const EngineState& state, Route& route) {
  const auto id = resolve_output_id(state, route.device);
  if (!id) return;
  for (const auto& d : state.devices) {
    if (d.id == *id) {
      route.name = d.name;
      return;
    }
  }
}

EngineStatus apply_audio_config_task(AudioEngine engine, AudioConfig config) {
  std::lock_guard<std::mutex> one_driver(asio_driver_use_lock());
  std::lock_guard<std::mutex> saving(*engine.save_lock);
  config = sanitize_audio_config(std::move(config));
  EngineStatus status;
  std::optional<std::vector<OutputDevice>> relisted;
  {
    auto st = engine.lock();
    // Names are filled in before the config is stored, so the state and the file hold the same
    // ones.
    resolve_route_device_name(*st, config.master);
    if (config.cue) resolve_route_device_name(*st, *config.cue);
    st->config = config;
    st->restart_at.reset();
    apply_output_config(*st);
    if (names_asio_driver(config.master.device) || (config.cue && names_asio_driver(config.cue->device))) {
      st->devices = enumerate_outputs_on_helper();
      // Copied under the lock so the event can be sent after it is released.
      relisted = clone_output_devices(st->devices);
    }
    status = build_stream_status(*st);
  }
  if (relisted) emit_engine_event(engine, devices_event(output_devices_json(*relisted)));
  std::error_code ignored;
  std::filesystem::create_directories(engine.settings_path.parent_path(), ignored);
  (void)write_audio_json(engine.settings_path, config);
  emit_engine_event(engine, status_event(engine_status_json(status)));
  return status;
}

std::vector<OutputDevice> device_list_task(AudioEngine engine, bool refresh) {
  return refresh_output_devices(engine, refresh);
}

}  // namespace vt::audio
