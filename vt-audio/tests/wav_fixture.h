// Small audio file fixtures made at test time: a temporary folder and a
// canonical WAV writer.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    static int n = 0;
    path = std::filesystem::temp_directory_path() /
           ("vt-audio-test-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    std::filesystem::create_directories(path);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

inline void put_le(std::ofstream& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The 44-byte header of a canonical WAV announcing `bytes` of data;
// `format` 1 is 16-bit PCM, 3 is 32-bit float.
inline void write_wav_header(std::ofstream& out, uint32_t rate, uint16_t channels, uint16_t format, uint32_t bytes) {
  const uint16_t bits = format == 3 ? 32 : 16;
  out.write("RIFF", 4);
  put_le(out, 36 + bytes, 4);
  out.write("WAVEfmt ", 8);
  put_le(out, 16, 4);
  put_le(out, format, 2);
  put_le(out, channels, 2);
  put_le(out, rate, 4);
  put_le(out, rate * channels * bits / 8, 4);
  put_le(out, channels * bits / 8, 2);
  put_le(out, bits, 2);
  out.write("data", 4);
  put_le(out, bytes, 4);
}

inline void write_wav(const std::filesystem::path& path, uint32_t rate, uint16_t channels, uint16_t format,
                      const void* data, uint32_t bytes) {
  std::ofstream out(path, std::ios::binary);
  write_wav_header(out, rate, channels, format, bytes);
  out.write(static_cast<const char*>(data), bytes);
}

// Interleaved 32-bit float samples as a float WAV.
inline void write_float_wav(const std::filesystem::path& path, uint32_t rate, uint16_t channels,
                            const std::vector<float>& samples) {
  write_wav(path, rate, channels, 3, samples.data(), static_cast<uint32_t>(samples.size() * sizeof(float)));
}
