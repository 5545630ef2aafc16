// Stand-ins for the services `AppState` holds whose subsystems are not built
// yet. Each holds the initial values the application state gives it and does
// nothing more; the subsystem that owns it replaces it with the real thing.
// None of them pretends to work.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/guarded.h"
#include "os/result.h"
#include "vt-midi/service.h"

namespace vt::app {

// ---- MIDI -------------------------------------------------------------------

// The MIDI service, built empty with the state; start-up registers its
// transports and starts its threads.
using MidiService = midi::MidiService;

// ---- Power, updates, playback, taskbar -----------------------------------------------

struct PlaybackSnapshot {
  bool recording = false;
  uint32_t decks_playing = 0;
};

}  // namespace vt::app
