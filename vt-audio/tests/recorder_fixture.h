// What recorder tests share: an engine with a master output, a stand-in for
// the mixer's tap that feeds blocks the way the audio thread does, a clock
// the test moves on, and a reader of the WAV parts written.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "os/files.h"
#include "vt-audio/engine/engine.h"
#include "vt-audio/recorder/recorder.h"

namespace vt::test {

class RecorderFolder {
 public:
  RecorderFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vt-rec-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~RecorderFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Moves on only when told, so tests cross 2 s and 5 s marks without waiting.
struct StepClock {
  std::shared_ptr<std::atomic<int64_t>> offset_ms = std::make_shared<std::atomic<int64_t>>(0);
  audio::RecorderClock fn() const {
    auto o = offset_ms;
    return [o] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(o->load()); };
  }
  void advance(std::chrono::milliseconds d) const { offset_ms->fetch_add(d.count()); }
};

// The engine with one master output open at `rate`.
inline audio::AudioEngine engine_with_master(const std::filesystem::path& dir, uint32_t rate = 48000,
                                             bool master = true) {
  audio::AudioEngine engine = audio::create_audio_engine(dir / "audio.json");
  auto state = engine.lock();
  auto stream = std::make_unique<audio::OutputStream>();
  stream->carries_master = master;
  stream->info.plan.rate = rate;
  stream->mixer_handle = state->mixer_handle;
  state->streams.push_back(std::move(stream));
  return engine;
}

// Hands one master block to the recorder as the mixer's tap does: nothing
// while disarmed, peaks raised, a dropped block when the samples do not fit.
inline bool feed_block(const audio::AudioEngine& engine, const std::vector<float>& interleaved, uint64_t time_us,
                       uint32_t rate) {
  auto state = engine.lock();
  if (!state->parked_mixer || !state->parked_mixer->tap) return false;
  audio::RecorderTapWriter& w = *state->parked_mixer->tap;
  if (!w.tap->armed.load()) return false;
  const uint32_t frames = static_cast<uint32_t>(interleaved.size() / 2);
  audio::TapBlock block{time_us, frames, rate, 0};
  if (w.blocks.free_slots() == 0) {
    w.tap->dropped_frames.fetch_add(frames);
    return false;
  }
  if (!w.samples.write_all(interleaved)) {
    w.tap->dropped_frames.fetch_add(frames);
    block.dropped = 1;
  } else {
    float l = 0, r = 0;
    for (size_t i = 0; i + 1 < interleaved.size(); i += 2) {
      l = std::max(l, std::fabs(interleaved[i]));
      r = std::max(r, std::fabs(interleaved[i + 1]));
    }
    if (l > w.tap->left_peak.load()) w.tap->left_peak.store(l);
    if (r > w.tap->right_peak.load()) w.tap->right_peak.store(r);
  }
  w.blocks.push(std::move(block));
  return true;
}

// A stereo test signal: different sines left and right, frame index `from` on.
inline std::vector<float> sine_block(uint64_t from, uint32_t frames, uint32_t rate = 48000, float gain = 0.5f) {
  std::vector<float> out(2 * frames);
  for (uint32_t j = 0; j < frames; ++j) {
    const double t = static_cast<double>(from + j) / rate;
    out[2 * j] = gain * static_cast<float>(std::sin(2 * M_PI * 441.0 * t));
    out[2 * j + 1] = gain * static_cast<float>(std::sin(2 * M_PI * 997.0 * t));
  }
  return out;
}

struct WavFile {
  std::string bytes;
  uint32_t u32(size_t at) const {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(uint8_t(bytes[at + i])) << (8 * i);
    return v;
  }
  uint16_t u16(size_t at) const { return uint16_t(uint8_t(bytes[at]) | (uint8_t(bytes[at + 1]) << 8)); }
  uint32_t rate() const { return u32(24); }
  uint16_t block_align() const { return u16(32); }
  uint32_t data_size() const { return u32(40); }
  // Header says RIFF/WAVE/PCM and its sizes agree with each other.
  bool valid() const {
    return bytes.size() >= 44 && bytes.compare(0, 4, "RIFF") == 0 && bytes.compare(8, 4, "WAVE") == 0 &&
           bytes.compare(36, 4, "data") == 0 && u16(20) == 1 && u16(22) == 2 && u32(4) == data_size() + 36 &&
           data_size() % block_align() == 0 && 44ull + data_size() <= bytes.size() &&
           u32(28) == rate() * block_align();
  }
  // Sample `i` of the data (16- or 24-bit), sign-extended.
  int32_t sample(size_t i) const {
    if (block_align() == 4) return int16_t(u16(44 + 2 * i));
    const size_t at = 44 + 3 * i;
    int32_t v = int32_t(uint8_t(bytes[at]) | (uint8_t(bytes[at + 1]) << 8) | (uint8_t(bytes[at + 2]) << 16));
    return (v << 8) >> 8;
  }
  size_t samples() const { return data_size() / (block_align() / 2); }
};

inline WavFile read_wav(const std::filesystem::path& p) { return WavFile{os::read_file(p).value_or("")}; }

// Waits (briefly, polling) until `done` holds; false after `limit`.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace vt::test
