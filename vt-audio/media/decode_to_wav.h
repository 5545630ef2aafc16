// A library song for the page through the media route: answered as the
// file's own bytes, or, for a song the page cannot decode itself (the
// library's `needsConversion` flag), decoded whole and answered as a WAV
// file: 16-bit PCM for sources of up to 16 bits (or of unknown depth), 32-bit
// float for deeper ones.
//
// Called by the media route on a blocking-pool thread, once per request; it
// shares nothing with other calls. The route answers a failure as 500
// {"error": "Couldn't read the file: " + text}, except `kWavTooLongText`,
// which is the caller's fault-free refusal of a song too long for one WAV
// file and deserves a 4xx answer (413) rather than a broken header.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "os/result.h"
#include "vt-audio/media/wav_encode.h"

namespace vt::audio {

inline constexpr const char* kWavTooLongText =
    "This song is too long to convert for playback: its audio would pass the 4 GB a WAV file can hold.";

// The bytes to answer, or an error text: the file system's text, "not a
// supported audio file: ...", "no audio track", "no audio codec", "can't
// decode this codec: ...", the decoder's text of a failed read or decode,
// "no audio decoded", or `kWavTooLongText` as soon as the samples would pass
// `max_data_bytes` (the most a WAV header can describe; tests pass less).
Result<std::string> decode_to_wav_task(const std::filesystem::path& path, bool convert,
                                       uint64_t max_data_bytes = kWavMaxDataBytes);

}  // namespace vt::audio
