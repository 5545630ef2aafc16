// A fresh simulated audio back end installed for one test, removed after it.
#pragma once

#include <memory>

#include "os/audio_sim.h"

struct FreshSim {
  std::shared_ptr<vt::os::SimAudio> sim = std::make_shared<vt::os::SimAudio>();
  FreshSim() { vt::os::set_audio_backend(sim); }
  ~FreshSim() { vt::os::set_audio_backend(nullptr); }
  vt::os::Registry& reg() { return sim->registry(); }
};
