// WAV files for the page: a library song the page cannot decode itself is
// answered as one whole WAV file, 16-bit PCM or 32-bit float, with the plain
// 44-byte header (RIFF, a 16-byte "fmt " chunk, "data"), all little-endian.
// The bytes are built in a string because that is what an answer body holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vt::audio {

inline constexpr uint16_t kWavFormatPcm = 1;
inline constexpr uint16_t kWavFormatFloat = 3;

// The most sample bytes the header's 32-bit sizes can describe: the RIFF size
// field holds the data length plus 36.
inline constexpr uint64_t kWavMaxDataBytes = 0xFFFFFFFFull - 36;

// Appends the 44-byte header. Block align is channels x bits / 8 and the byte
// rate is rate x block align; the caller keeps `data_length` within
// `kWavMaxDataBytes`.
void write_wav_header(std::string& out, uint16_t format_tag, uint16_t bits_per_sample, uint32_t sample_rate,
                      uint16_t channels, uint32_t data_length);

// `count` interleaved samples (frames x channels), each stored as its 32-bit
// IEEE value.
std::string encode_wav_f32(const float* samples, size_t count, uint32_t sample_rate, uint16_t channels);

// The same samples as signed 16-bit PCM (see `wav_pcm16`).
std::string encode_wav_i16(const float* samples, size_t count, uint32_t sample_rate, uint16_t channels);

// One sample in the 16-bit form: clamped to [-1, 1], scaled by 32767 (so -1
// becomes -32767), rounded half away from zero; NaN is 0.
int16_t wav_pcm16(float x);

}  // namespace vt::audio
