// Decoding speed of a five-minute song for the decks ("x_realtime": seconds of
// song decoded per second), next to the ffmpeg command-line tool decoding the
// same file to nothing in the same run; and the cost of one 128-frame block
// of four playing decks, as a fraction of the block's real-time duration.
// The songs are made by the ffmpeg tool when the benchmark starts.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "vt-audio/decks/deck_decode.h"
#include "vt-audio/decks/native_decks.h"

using namespace vt::audio;
namespace fs = std::filesystem;

namespace {

constexpr double kSongSeconds = 300;

const fs::path& fixture_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("vt-decks-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    const std::string source = "-f lavfi -i \"sine=frequency=441:sample_rate=44100:duration=300\" -ac 2";
    for (const char* out : {"-c:a libmp3lame -b:a 320k song.mp3", "-c:a flac song.flac"}) {
      const std::string cmd =
          "cd '" + d.string() + "' && ffmpeg -v error -y " + source + " " + out + " >/dev/null 2>&1";
      if (std::system(cmd.c_str()) != 0) std::abort();
    }
    std::atexit([] { fs::remove_all(fs::temp_directory_path() / ("vt-decks-bench-" + std::to_string(::getpid()))); });
    return d;
  }();
  return dir;
}

const char* const kFiles[] = {"song.mp3", "song.flac"};

void BM_DeckDecode(benchmark::State& state) {
  const fs::path file = fixture_dir() / kFiles[state.range(0)];
  state.SetLabel(kFiles[state.range(0)]);
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto song = open_deck_file(file);
    if (!song) {
      state.SkipWithError(song.error_text().c_str());
      return;
    }
    while (!(*song)->finished.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.counters["x_realtime"] = kSongSeconds * static_cast<double>(state.iterations()) / seconds;
}
BENCHMARK(BM_DeckDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_FfmpegToolDecode(benchmark::State& state) {
  const fs::path file = fixture_dir() / kFiles[state.range(0)];
  state.SetLabel(kFiles[state.range(0)]);
  const std::string cmd = "ffmpeg -v error -threads 1 -i '" + file.string() + "' -f null - >/dev/null 2>&1";
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("the ffmpeg tool failed");
      return;
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.counters["x_realtime"] = kSongSeconds * static_cast<double>(state.iterations()) / seconds;
}
BENCHMARK(BM_FfmpegToolDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Four decks playing a song each at slightly different rates (so every frame
// is interpolated), with a gain, EQ and filter setting, through the master.
// Argument 1 adds key lock and one effect per deck (the costliest kinds);
// argument 2 key lock alone.
void BM_FourDecksBlock(benchmark::State& state) {
  constexpr uint32_t kRate = 48000, kFrames = 128;
  auto tracks = make_spsc_ring<std::shared_ptr<TrackAudio>>(64);
  auto samples = make_spsc_ring<std::shared_ptr<SamplerSample>>(64);
  NativeDecks decks(DecksInit{std::move(tracks.producer), std::move(samples.producer), std::make_shared<DeckReports>()});
  for (uint8_t d = 0; d < 4; ++d) {
    const uint64_t n = uint64_t{44100} * 600;
    auto song = TrackAudio::make(44100, n, n);
    for (uint64_t i = 0; i < n; ++i) {
      const auto s = static_cast<uint16_t>(static_cast<int16_t>(8000 * std::sin(0.01 * i * (d + 1))));
      song->frames[i] = static_cast<uint32_t>(s) << 16 | s;
    }
    song->decoded.store(n);
    song->finished.store(true);
    decks.apply_command(MixerCommand::for_deck(deck_cmd::kLoad, d, LoadPayload{1.0, 1}, std::move(song)));
    DeckGains g;
    g.eq_low = 0.2f * d;
    g.filter = d == 3 ? -0.3f : 0.0f;
    g.xf = 0.7f;
    decks.apply_command(MixerCommand::for_deck(deck_cmd::kGains, d, g));
    if (state.range(0) >= 1) decks.apply_command(MixerCommand::for_deck(deck_cmd::kKeyLock, d, OnPayload{true}));
    if (state.range(0) == 1) {
      constexpr uint8_t kinds[] = {kFxReverb, kFxDistortion, kFxPhaser, kFxPingpong};
      decks.apply_command(MixerCommand::for_deck(deck_cmd::kFx, d, FxPayload{0.5f, kinds[d]}));
    }
    decks.apply_command(MixerCommand::for_deck(deck_cmd::kPlay, d, PlayPayload{false, 0, 1.0 + 0.01 * d}));
  }
  std::vector<float> master(2 * kFrames), cue(2 * kFrames);
  double clock = 0;
  // Past the motor start and the stretchers' warm-up and fade, so that the
  // blocks measured are key-locked.
  for (int i = 0; i < 200; ++i) {
    decks.render(master, cue, kRate, 0, clock, 1.0 / kRate);
    clock += kFrames / static_cast<double>(kRate);
  }
  if (state.range(0) >= 1 && decks.reports().rows[0].key_lock_active.load() != 1) {
    state.SkipWithError("key lock did not engage");
    return;
  }
  for (auto _ : state) {
    std::fill(master.begin(), master.end(), 0.0f);
    decks.render(master, cue, kRate, 0, clock, 1.0 / kRate);
    clock += kFrames / static_cast<double>(kRate);
    benchmark::DoNotOptimize(master.data());
  }
  state.counters["rt_fraction"] = benchmark::Counter(static_cast<double>(state.iterations()) * kFrames / kRate,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FourDecksBlock)->Arg(0)->Arg(1)->Arg(2);

}  // namespace

BENCHMARK_MAIN();
