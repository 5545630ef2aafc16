// The page's form of a deck snapshot: the "decks" and "sampler" events that
// "deck-reports" sends. Kept apart from the snapshot, which the audio thread
// writes and so pulls in nothing heavy.
#pragma once

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

#include "vt-audio/decks/deck_reports.h"

namespace vt::audio {

// {"type": "decks", "at", "d": four [gen, pos, playing, rate, kl, meter,
// events, loaded], "m": [left, right]}; positions and rates to 6 decimals,
// meters to 3, anything not finite as null.
nlohmann::json decks_event(const DeckSnapshot& snapshot);

// {"type": "sampler", "playing": the pad mask as decimal text}.
nlohmann::json sampler_event(uint64_t playing_mask);

}  // namespace vt::audio
