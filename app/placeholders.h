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

// ---- Add-music window ------------------------------------------------------

// What the Add-music window answers.
struct MusicChoice {
  enum class Kind { folder, files, cancelled, failed };
  Kind kind = Kind::cancelled;
  std::filesystem::path folder;              // folder
  std::vector<std::filesystem::path> files;  // files
  std::string error;                         // failed: the system's text
};

// Placeholder of the Add-music window: it is not built yet, so it always
// fails and the folder add falls back to the plain folder picker.
MusicChoice pick_music(std::optional<uintptr_t> owner, const std::string& filter_pattern);

// ---- Power, updates, playback, taskbar -----------------------------------------------

struct PlaybackSnapshot {
  bool recording = false;
  uint32_t decks_playing = 0;
};

}  // namespace vt::app
