// An engine made from a settings file that does not exist (the defaults),
// on the back end installed before it; outputs still open at the end are
// stopped. `EngineRig` puts it on a fresh simulation with 2 ms periods on
// "speakers" (the default) and "headphones".
#pragma once

#include <filesystem>
#include <functional>

#include "sim_backend.h"
#include "vt-audio/outputs/output_config.h"

struct EngineOnBackend {
  vt::audio::AudioEngine engine =
      vt::audio::create_audio_engine(std::filesystem::temp_directory_path() / "vt-no-such-dir" / "audio.json");

  ~EngineOnBackend() {
    auto st = engine.lock();
    vt::audio::stop_output_streams(*st);
  }
  // Changes the settings, takes a look at the outputs as the supervisor does
  // and opens them.
  void apply(const std::function<void(vt::audio::AudioConfig&)>& change) {
    auto st = engine.lock();
    change(st->config);
    auto ids = vt::audio::collect_output_ids();
    st->output_ids = ids.ids;
    st->default_output_id = ids.default_id;
    st->devices = vt::audio::collect_output_devices();
    vt::audio::apply_output_config(*st);
  }
};

struct EngineRig : FreshSim, EngineOnBackend {
  EngineRig() {
    for (const char* id : {"speakers", "headphones"})
      sim->update_endpoint(id, [](vt::os::SimEndpointSpec& s) { s.periods = {20'000, 20'000}; });
  }
};
