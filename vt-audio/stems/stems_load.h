// Loading a song's four stems onto a deck: the stem files of the song's
// stems folder are opened and decoded, checked, aligned to the song, recorded
// in the deck slot beside the song they were made for and handed to the deck
// in one command. Runs on the caller's thread (one per request), never the
// audio thread; the engine state lock is held only for the checks, one look
// per 5 ms round of the decode wait, and the commit.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "os/result.h"
#include "vt-audio/engine/engine.h"

namespace vt::audio {

inline constexpr std::array<const char*, 4> kStemParts{"vocals", "drums", "bass", "other"};
inline constexpr std::chrono::seconds kStemsDecodeLimit{180};
inline constexpr std::chrono::milliseconds kStemsPoll{5};

// The path among `entries` whose file name is `name` with an extension other
// than "part" (a file the stems cache is still writing); an empty extension
// counts. "The {part} stem is missing." when there is none.
Result<std::filesystem::path> find_stem_file(const std::vector<std::filesystem::path>& entries,
                                             std::string_view name);

// The wait's clock; tests give their own to reach the time limit at once.
struct StemsWaitClock {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
};

// Loads the stems of `folder` for the song of generation `gen` on `deck`
// with the four gains (vocals, drums, bass, other), playing them instead of
// the song when `on`. Returns the stems report (deck, gen, sha, readyMs,
// memoryMb, seconds, align), or the user's sentence; a request for the same
// `sha` as the stems already on the song answers the stored report with
// "reused": true and only sends the gains and the stem mix. A failure leaves
// the deck slot and the deck as they were.
Result<nlohmann::json> load_deck_stems(const AudioEngine& engine, uint64_t deck, const std::filesystem::path& folder,
                                       const std::string& sha, uint32_t gen, std::array<float, 4> gains, bool on,
                                       const StemsWaitClock& clock = {});

}  // namespace vt::audio
