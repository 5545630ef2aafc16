/*
 * Synthesizes 16-bit stereo WAV data in memory and offers a fixed table of samples in two ways: as
 * a JSON tree to browse and as bytes looked up by id. Both read the same table, so a sample's id
 * in the tree is the one the lookup takes. The two generators write a header sized from the frame
 * count and then append each frame as two equal channel values. Nothing is cached, and the noise
 * starts from a fixed seed, so a repeated request yields the same sound.
 */
#include "tools/vt-webservice/sample_library.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace vt::webservice {
namespace {

struct Sample {
  const char* id;
  const char* folder;
  const char* name;
  const char* title;
  double hz;  // 0: a noise burst
  double seconds;
  // Such a sample is still listed in the tree, but find_sample refuses it before any audio is
  // made.
  bool members_only = false;
};

// Ids are what the page asks for; the tree shows them under their folder.
const std::vector<Sample>& samples() {
  static const std::vector<Sample> all = {
      {"drums-kick", "Drums", "Kick.wav", "Deep Kick", 55.0, 0.4},
      {"drums-snare", "Drums", "Snare.wav", "Tight Snare", 0.0, 0.25},
      {"fx-riser", "FX", "Riser.wav", "Riser", 880.0, 1.5},
      {"fx-horn", "FX", "air horn.wav", "Air Horn", 466.0, 0.8},
      {"members-vocal", "Members", "Vocal Chop.wav", "Vocal Chop", 330.0, 0.5, true},
  };
  return all;
}

// Low byte first, as RIFF needs, whatever the byte order of the machine.
void put16(std::string& s, uint16_t v) {
  s += char(v & 0xff);
  s += char(v >> 8);
}
void put32(std::string& s, uint32_t v) {
  put16(s, uint16_t(v & 0xffff));
  put16(s, uint16_t(v >> 16));
}

}  // namespace

namespace {

// A 16-bit stereo WAV header for `frames` frames.
std::string wav_header(uint32_t frames, int rate) {
  std::string out = "RIFF";
  // The RIFF size leaves out the first 8 bytes: 36 more header bytes plus 4 per frame. With 22050
  // frames it is 88236, and the data size is 88200.
  put32(out, 36 + frames * 4);
  out += "WAVEfmt ";
  put32(out, 16);
  put16(out, 1);
  put16(out, 2);
  put32(out, uint32_t(rate));
  put32(out, uint32_t(rate) * 4);
  put16(out, 4);
  put16(out, 16);
  out += "data";
  put32(out, frames * 4);
  return out;
}

}  // namespace

std::string beat_song_wav(double bpm, double bass_hz, int bars, int rate) {
  const double beat = 60.0 / bpm;
  // Four beats to a bar: 48 bars at 124 BPM are 192 beats or about 92.9 seconds, which is 2048516
  // frames at a rate of 22050. A bpm of zero has no meaning here.
  const auto frames = static_cast<uint32_t>(std::lround(bars * 4 * beat * rate));
  std::string out = wav_header(frames, rate);
  uint32_t noise = 0x2468ace1;
  for (uint32_t i = 0; i < frames; ++i) {
    const double t = double(i) / rate;
    const double in_beat = std::fmod(t, beat);
    const double in_half = std::fmod(t, beat / 2);
    // Four to the floor: a kick falling from 110 to 50 Hz on every beat.
    const double kick_hz = 50.0 + 60.0 * std::exp(-in_beat * 30.0);
    double v = 0.9 * std::sin(2 * M_PI * kick_hz * in_beat) * std::exp(-in_beat * 9.0);
    // An open hat on every off-beat.
    noise = noise * 1664525u + 1013904223u;
    // Shifting by half a beat makes this zero midway between kicks. At 120 BPM, t = 0.25 gives 0
    // and a loud hat, while t = 0 gives 0.25 and a factor of exp(-10).
    const double off = std::fmod(t + beat / 2, beat);
    v += 0.25 * (double(noise >> 8) / double(1u << 23) - 1.0) * std::exp(-off * 40.0);
    // A bass note on every eighth, an octave up on the second half of each bar.
    const bool up = std::fmod(t, 4 * beat) >= 2 * beat;
    v += 0.3 * std::sin(2 * M_PI * bass_hz * (up ? 2 : 1) * t) * std::exp(-in_half * 6.0);
    // The three voices add up to at most 0.9 + 0.25 + 0.3 = 1.45, or 0.87 after scaling, so the
    // clamp matters only if their levels are raised.
    const auto s = static_cast<int16_t>(std::lround(std::clamp(v * 0.6, -1.0, 1.0) * 32767.0));
    put16(out, uint16_t(s));
    put16(out, uint16_t(s));
  }
  return out;
}

std::string generated_wav(double hz, double seconds, int rate) {
  const auto frames = static_cast<uint32_t>(std::lround(seconds * rate));
  std::string out = wav_header(frames, rate);
  uint32_t noise = 0x12345678;
  for (uint32_t i = 0; i < frames; ++i) {
    const double t = double(i) / rate;
    double v;
    if (hz > 0) {
      v = std::sin(2 * M_PI * hz * t);
    } else {
      noise = noise * 1664525u + 1013904223u;
      // The top 24 bits divided by 2^23 lie from 0 to just under 2, so the result lies from -1 to
      // just under 1.
      v = double(noise >> 8) / double(1u << 23) - 1.0;
    }
    // Falls from 0.6 to about 0.03 at the end whatever the length, and keeps the product inside
    // the 16-bit range without a clamp.
    const double envelope = 0.6 * std::exp(-3.0 * t / seconds);
    const auto s = static_cast<int16_t>(std::lround(v * envelope * 32767.0));
    put16(out, uint16_t(s));
    put16(out, uint16_t(s));
  }
  return out;
}

nlohmann::json sample_library_tree() {
  nlohmann::json folders = nlohmann::json::array();
  // A new folder name in the table must be added here too, or its samples can be fetched but not
  // browsed.
  for (const char* folder : {"Drums", "FX", "Members"}) {
    nlohmann::json files = nlohmann::json::array();
    for (const Sample& s : samples()) {
      if (std::string(s.folder) != folder) continue;
      const std::string path = std::string(folder) + "/" + s.name;
      // The size must match what generated_wav returns at its default rate: 0.4 seconds are 17640
      // frames, so 44 + 70560 = 70604 bytes.
      files.push_back({{"id", s.id},
                       {"name", s.name},
                       {"title", s.title},
                       {"extension", "wav"},
                       {"size", 44 + std::lround(s.seconds * 44100) * 4},
                       {"path", path},
                       {"folder", folder},
                       {"mimeType", "audio/wav"}});
    }
    folders.push_back({{"name", folder}, {"path", folder}, {"folders", nlohmann::json::array()}, {"files", files}});
  }
  return {{"name", "Library"}, {"path", ""}, {"folders", folders}, {"files", nlohmann::json::array()}};
}

SampleAnswer find_sample(const std::string& id, std::string* wav_bytes) {
  for (const Sample& s : samples()) {
    if (id != s.id) continue;
    if (s.members_only) return SampleAnswer::members_only;
    // A null wav_bytes asks only whether the sample exists and skips the synthesis. The string is
    // left untouched for the other two answers.
    if (wav_bytes) *wav_bytes = generated_wav(s.hz, s.seconds);
    return SampleAnswer::found;
  }
  return SampleAnswer::unknown;
}

}  // namespace vt::webservice
