// The mixer's own cost per block at 48 kHz: its decks built but no song
// loaded, and one sine source through the master, as a fraction of the
// block's real-time duration ("rt_fraction": 0.01 means the block took 1 %
// of the time the device gives it; Google Benchmark prints small values with
// a "u" (micro) suffix). Playing decks are timed by bench_decks.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include "vt-audio/decks/decks.h"
#include "vt-audio/mixer/mixer.h"

using namespace vt::audio;

namespace {

// A 440 Hz sine from a rotating phasor, so the source costs little next to the mixer.
struct Sine final : SignalSource {
  double re = 0.25, im = 0.0;
  bool render(std::span<float> buf, uint32_t rate) override {
    const double c = std::cos(2.0 * M_PI * 440.0 / rate), s = std::sin(2.0 * M_PI * 440.0 / rate);
    for (size_t i = 0; i + 1 < buf.size(); i += 2) {
      buf[i] += static_cast<float>(im);
      buf[i + 1] += static_cast<float>(im);
      const double r = re * c - im * s;
      im = re * s + im * c;
      re = r;
    }
    return true;
  }
};

void BM_MixerOverheadNoSongLoaded(benchmark::State& state) {
  const size_t frames = static_cast<size_t>(state.range(0));
  constexpr uint32_t kRate = 48000;
  auto parts = create_mixer();
  auto tracks = make_spsc_ring<std::shared_ptr<TrackAudio>>(kRetiredTrackCapacity);
  auto samples = make_spsc_ring<std::shared_ptr<SamplerSample>>(kRetiredSampleCapacity);
  parts.mixer->decks =
      create_decks(DecksInit{std::move(tracks.producer), std::move(samples.producer), std::make_shared<DeckReports>()});
  set_decks_sample_rate(*parts.mixer->decks, kRate);
  (void)push_mixer_command(*parts.handle, MixerCommand::add_source(std::make_unique<Sine>(), 1, 0.8f, false));
  std::vector<float> master(2 * frames), cue(2 * frames);
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    render_mix(*parts.mixer, master, cue, kRate);
    benchmark::DoNotOptimize(master.data());
  }
  const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double block_s = static_cast<double>(frames) / kRate;
  state.counters["rt_fraction"] = spent / (static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1)) * block_s);
}

}  // namespace

BENCHMARK(BM_MixerOverheadNoSongLoaded)->Arg(128)->Arg(256)->Arg(512);

BENCHMARK_MAIN();
