// Opening a song file for a native deck: the file is decoded in full into a
// `TrackAudio` by one "deck-decode" thread per song, and the song is handed
// back as soon as about one second is ready, so the deck can play, seek and
// loop while the rest is still decoding.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "os/result.h"
#include "vt-audio/decks/track_audio.h"

namespace vt::audio {

// Blocks while the first second decodes; never call it on the audio thread.
// Errors are the sentences the page shows for each cause.
Result<std::shared_ptr<TrackAudio>> open_deck_file(const std::filesystem::path& path);

// The format prober's hint for a file name: the text after the last dot,
// unless that dot starts the name or the name is "..".
std::optional<std::string> extension_hint(const std::filesystem::path& path);

// One decoded float sample as a 16-bit sample: round half away from zero,
// clamped; NaN is silence.
int16_t to_pcm16(float x);

}  // namespace vt::audio
