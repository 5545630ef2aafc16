// The threads that load a song, or a song's stems, onto a native deck. File
// access, the library lookup and decoder start-up are far too slow for the
// window's event loop, so loads run on threads of their own, one per deck
// (and one per deck's stems) at most, each load reporting back through the
// engine's events ("deckLoaded", "deckStems").
//
// Overlapping loads of one deck are settled by generation: a song load
// records its generation as the deck's wanted one before it opens the file
// and installs the song only when that is still its own afterwards, so the
// load started last wins whichever finishes first.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "app/bridge/stems_resolver.h"
#include "os/result.h"
#include "vt-audio/engine/engine.h"
#include "vt-library/library.h"

namespace vt::app {

// The deck index of a message that named none: no deck has it.
inline constexpr uint64_t kNoDeck = std::numeric_limits<uint64_t>::max();

inline constexpr const char* kSongFileMissing =
    "That song's file isn't available (moved, or its drive isn't plugged in).";
inline constexpr const char* kNoSuchDeck = "No such deck.";
inline constexpr const char* kNewerSongLoaded = "A newer song was loaded on this deck.";
inline constexpr const char* kAudioThreadBusy = "The audio thread isn't responding.";
inline constexpr const char* kLoadNotStarted = "Vantz Tolve DJ couldn't start loading this.";

using DeckFileOpener = std::function<Result<std::shared_ptr<audio::TrackAudio>>(const std::filesystem::path&)>;

struct DeckLoadRequest {
  std::string track_id;
  audio::AudioEngine engine;
  std::shared_ptr<library::Library> library;
  uint64_t deck = kNoDeck;  // as the page sent it
  double at = 0;            // start position, seconds
  uint32_t gen = 0;
  // A deck that already holds this song keeps it as it plays (a page loaded
  // again takes its decks over); the answer names the deck's generation.
  bool keep = false;
  DeckFileOpener open;  // empty: `open_deck_file`
};

struct StemsLoadRequest {
  std::string sha;
  audio::AudioEngine engine;
  StemsDirResolver stems_dir;
  uint64_t deck = kNoDeck;
  std::array<float, 4> gains{1, 1, 1, 1};  // each in [0, 1.5]
  uint32_t gen = 0;
  bool on = false;  // play the stems at once
};

// Thread bodies: each ends with its one event.
void deck_load_thread(DeckLoadRequest request);
void stems_load_thread(StemsLoadRequest request);

// Queued behind the deck's earlier loads and run on the deck's load thread;
// one queued behind a newer load of its deck ends as superseded
// (kNewerSongLoaded) unrun. Where no thread can be started, the load fails
// with kLoadNotStarted and the system's reason.
void start_deck_load(DeckLoadRequest request);
void start_stems_load(StemsLoadRequest request);

}  // namespace vt::app
