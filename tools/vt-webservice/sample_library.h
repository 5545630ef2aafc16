// The stand-in's sample library: a small folder tree of generated sounds
// (short tones and noise bursts made on request), so the studio's sampler
// can browse, preview and assign server samples without shipping audio.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace vt::webservice {

// The tree {name, path, folders, files} the page browses.
nlohmann::json sample_library_tree();

enum class SampleAnswer { found, members_only, unknown };

// What a request for the sample `id` gets: its WAV bytes, a refusal, or nothing.
SampleAnswer find_sample(const std::string& id, std::string* wav_bytes);

// A 16-bit stereo WAV of `seconds` of a decaying tone at `hz` (noise when 0).
std::string generated_wav(double hz, double seconds, int rate = 44100);
// A dance loop with a beat: kick, off-beat hat and bass, `bars` bars of four.
std::string beat_song_wav(double bpm, double bass_hz, int bars, int rate = 44100);

}  // namespace vt::webservice
