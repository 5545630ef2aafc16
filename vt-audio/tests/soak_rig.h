// Four decks playing a generated song each on the simulated speakers with
// 128-frame periods (low-latency shared mode), through the whole engine: the
// main mixer on its output thread, the decks, the deck reports.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>

#include "engine_rig.h"
#include "vt-audio/decks/deck.h"

struct SoakRig : EngineRig {
  static constexpr uint32_t kPeriodFrames = 128;

  SoakRig() {
    sim->update_endpoint("speakers", [](vt::os::SimEndpointSpec& s) {
      s.engine_periods = vt::os::EnginePeriods{480, 32, kPeriodFrames, 480};
    });
    apply([](vt::audio::AudioConfig& c) { c.preset = vt::audio::AudioPreset::low_latency; });
    auto st = engine.lock();
    for (uint8_t d = 0; d < 4; ++d) {
      const uint64_t n = uint64_t{44100} * 30;
      auto song = vt::audio::TrackAudio::make(44100, n, n);
      for (uint64_t i = 0; i < n; ++i) {
        const auto v = static_cast<uint16_t>(static_cast<int16_t>(6000 * std::sin(0.01 * double(i) * (d + 1))));
        song->frames[i] = uint32_t(v) << 16 | v;
      }
      song->decoded.store(n);
      song->finished.store(true);
      using vt::audio::MixerCommand;
      namespace deck_cmd = vt::audio::deck_cmd;
      (void)vt::audio::send_to_main_mixer(
          *st, MixerCommand::for_deck(deck_cmd::kLoad, d, vt::audio::LoadPayload{0.0, 1u + d}, std::move(song)));
      (void)vt::audio::send_to_main_mixer(
          *st, MixerCommand::for_deck(deck_cmd::kPlay, d, vt::audio::PlayPayload{false, 0, 1.0 + 0.01 * d}));
    }
  }

  // The figures of the one output, read without the engine lock's help.
  std::shared_ptr<vt::audio::StreamCounters> counters() {
    auto st = engine.lock();
    return st->streams.empty() ? nullptr : st->streams.front()->counters;
  }
  vt::audio::StreamPlan plan() {
    auto st = engine.lock();
    return st->streams.empty() ? vt::audio::StreamPlan{} : st->streams.front()->info.plan;
  }
};
