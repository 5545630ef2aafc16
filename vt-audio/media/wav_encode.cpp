/*
 * Builds a WAV file in memory from float samples. Both encoders begin with start_wav, which
 * reserves the final size and writes the header, then append the samples one by one. Numbers go
 * through put_u16 and put_u32, which emit the low byte first, so the result doesn't depend on the
 * machine's byte order.
 */
#include "vt-audio/media/wav_encode.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vt::audio {
namespace {

void put_u16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

void put_u32(std::string& out, uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

std::string start_wav(uint16_t tag, uint16_t bits, size_t count, uint32_t rate, uint16_t channels) {
  const uint64_t data = uint64_t(count) * (bits / 8);
  std::string out;
  out.reserve(44 + data);
  write_wav_header(out, tag, bits, rate, channels, static_cast<uint32_t>(std::min(data, kWavMaxDataBytes)));
  return out;
}

}  // namespace

void write_wav_header(std::string& out, uint16_t format_tag, uint16_t bits_per_sample, uint32_t sample_rate,
                      uint16_t channels, uint32_t data_length) {
  const auto block_align = static_cast<uint16_t>(uint32_t(channels) * (bits_per_sample / 8u));
  out.append("RIFF", 4);
  // The RIFF size leaves out its own tag and size field: 44 header bytes less 8 is 36.
  put_u32(out, data_length + 36u);
  out.append("WAVE", 4);
  out.append("fmt ", 4);
  put_u32(out, 16);
  put_u16(out, format_tag);
  put_u16(out, channels);
  put_u32(out, sample_rate);
  // Stereo 32-bit float has a block of 8 bytes, so 48,000 Hz gives 384,000 bytes per second.
  put_u32(out, sample_rate * uint32_t(block_align));
  put_u16(out, block_align);
  put_u16(out, bits_per_sample);
  out.append("data", 4);
  put_u32(out, data_length);
}

int16_t wav_pcm16(float x) {
  // NaN passes through clamp, and casting it to an integer is undefined, so it is caught first.
  if (std::isnan(x)) return 0;
  // A sample of 0.5 scales to 16,383.5 and rounds to 16,384.
  const double s = std::round(double(std::clamp(x, -1.0f, 1.0f)) * 32767.0);
  return static_cast<int16_t>(std::clamp(s, -32768.0, 32767.0));
}

std::string encode_wav_f32(const float* samples, size_t count, uint32_t sample_rate, uint16_t channels) {
  std::string out = start_wav(kWavFormatFloat, 32, count, sample_rate, channels);
  for (size_t i = 0; i < count; ++i) {
    uint32_t bits;
    std::memcpy(&bits, &samples[i], sizeof bits);
    put_u32(out, bits);
  }
  return out;
}

std::string encode_wav_i16(const float* samples, size_t count, uint32_t sample_rate, uint16_t channels) {
  std::string out = start_wav(kWavFormatPcm, 16, count, sample_rate, channels);
  for (size_t i = 0; i < count; ++i) put_u16(out, static_cast<uint16_t>(wav_pcm16(samples[i])));
  return out;
}

}  // namespace vt::audio
