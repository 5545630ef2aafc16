/*
 * Passes the settings card's two requests on to the engine; only applying settings takes the
 * one-driver lock.
 */
#include "vt-audio/engine/settings_tasks.h"

#include <mutex>

#include "vt-audio/outputs/asio/asio_probe_task.h"
#include "vt-audio/engine/audio_settings_apply.h"
#include "vt-audio/engine/engine_ops.h"

namespace vt::audio {

EngineStatus apply_audio_config_task(AudioEngine engine, AudioConfig config) {
  // Held until set_audio_config returns, so the reopening of the outputs is covered too.
  std::lock_guard<std::mutex> one_driver(asio_driver_use_lock());
  return set_audio_config(engine, std::move(config));
}

std::vector<OutputDevice> device_list_task(AudioEngine engine, bool refresh) {
  return refresh_output_devices(engine, refresh);
}

}  // namespace vt::audio
