// An offline harness for the native decks: no device, no mixer; commands go
// straight to the decks and chunks are rendered into plain buffers.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "vt-audio/decks/native_decks.h"

namespace vt::audio::testing {

// A finished song whose frame i holds `frame(i)` (left, right as 16-bit).
inline std::shared_ptr<TrackAudio> make_song(uint32_t rate, uint64_t frames,
                                             const std::function<std::pair<int16_t, int16_t>(uint64_t)>& frame,
                                             bool finished = true) {
  auto t = TrackAudio::make(rate, frames, frames);
  for (uint64_t i = 0; i < frames; ++i) {
    auto [l, r] = frame(i);
    t->frames[i] = static_cast<uint32_t>(static_cast<uint16_t>(r)) << 16 | static_cast<uint16_t>(l);
  }
  t->decoded.store(frames);
  t->finished.store(finished);
  return t;
}

// A song of one constant level on both sides.
inline std::shared_ptr<TrackAudio> level_song(uint32_t rate, uint64_t frames, int16_t level) {
  return make_song(rate, frames, [level](uint64_t) { return std::pair<int16_t, int16_t>{level, level}; });
}

struct DeckHarness {
  std::shared_ptr<DeckReports> reports = std::make_shared<DeckReports>();
  SpscConsumer<std::shared_ptr<TrackAudio>> returned_tracks;
  SpscConsumer<std::shared_ptr<SamplerSample>> returned_samples;
  std::unique_ptr<NativeDecks> decks;
  uint32_t rate = 48000;
  double clock = 0;
  std::vector<float> master, cue;

  explicit DeckHarness(uint64_t track_ring = 64) {
    auto t = make_spsc_ring<std::shared_ptr<TrackAudio>>(track_ring);
    auto s = make_spsc_ring<std::shared_ptr<SamplerSample>>(16);
    returned_tracks = std::move(t.consumer);
    returned_samples = std::move(s.consumer);
    decks = std::make_unique<NativeDecks>(DecksInit{std::move(t.producer), std::move(s.producer), reports});
  }

  template <class P>
  void send(uint64_t code, const P& payload) {
    decks->apply_command(MixerCommand::for_deck(code, 0, payload));
  }
  // A command that carries a song or stems.
  template <class P, class O>
  void give(uint64_t code, const P& payload, std::shared_ptr<O> owned, uint8_t deck = 0) {
    decks->apply_command(MixerCommand::for_deck(code, deck, payload, CommandObject(std::move(owned))));
  }
  void load(std::shared_ptr<TrackAudio> song, double at = 0, uint32_t gen = 1, uint8_t deck = 0) {
    give(deck_cmd::kLoad, LoadPayload{at, gen}, std::move(song), deck);
  }
  void levels(float volume, float hp_mix = 0.5f, bool cue_separate = false, float hp_volume = 1.0f) {
    decks->apply_command(MixerCommand::master_levels({volume, 1.0f, hp_mix, hp_volume, cue_separate}));
  }
  void play(double rate_ratio = 1.0, bool instant = false) {
    send(deck_cmd::kMotor, MotorPayload{instant ? 0.0f : 40.0f, 120.0f, instant, false});
    send(deck_cmd::kPlay, PlayPayload{false, 0, rate_ratio});
  }

  // Renders `frames` in chunks of at most `chunk`; keeps the last chunk's buffers.
  void render(uint64_t frames, uint32_t chunk = 512) {
    while (frames > 0) {
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(frames, chunk));
      master.assign(2 * n, 0.0f);
      cue.assign(2 * n, 0.0f);
      decks->render(master, cue, rate, 0, clock, 1.0 / rate);
      clock += static_cast<double>(n) / rate;
      frames -= n;
    }
  }

  const Deck& deck(size_t i = 0) const { return decks->deck(i); }
  uint32_t events(size_t i = 0) const { return reports->rows[i].events.load(); }
};

}  // namespace vt::audio::testing
