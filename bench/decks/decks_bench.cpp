// The decks where DJs feel them:
// - decoding a five-minute song into a deck's store ("x_realtime": seconds of
//   song per second of work), next to a bare libavcodec loop decoding the
//   same file in the same process, the two runs interleaved ("best_ratio":
//   the deck's fastest decode against the bare loop's fastest, the figure
//   with the target, 0.95 or more once the store pool holds a store;
//   "ratio" the same from the whole run's times, which a busy neighbour on
//   the core moves by several per cent; "cpu_ratio" from CPU time; also
//   shown with a new store for every song);
// - one 128-frame block at 48 kHz of four playing decks, plain, key-locked,
//   and key-locked with one effect each ("rt_fraction": the share of the
//   block's 2.667 ms it took; target below 0.07 with key lock and effects).
// The closing summary gives each figure's min, median and max: the decode
// ratio of every round (one deck decode and one bare loop, in turn) and the
// fastest-of-each ratio and block shares of every repetition
// (--benchmark_repetitions adds repetitions; their mean, median and spread
// rows are not figures of their own). A target holds for the median.
// The songs are music-like (chords, a bass line, a beat and noise), made in
// this process; the ffmpeg tool encodes the mp3 and flac files once.
// Read ratios from one run on one core: taskset -c N bench_decks.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/spread.h"
#include "vt-audio/decks/deck_decode.h"
#include "vt-audio/decks/native_decks.h"
#include "vt-audio/decks/store_pool.h"
#include "vt-audio/fx/fx_rack.h"
#include "vt-audio/mixer/denormals.h"

using namespace vt::audio;
namespace fs = std::filesystem;

namespace {

constexpr double kSongSeconds = 300;
constexpr uint32_t kSongRate = 44100;

// Interleaved stereo in -1..1: a chord that changes every two seconds, a bass
// line, a kick on every beat at 126 BPM, hats and a little noise.
std::vector<float> music_like(uint32_t rate, double seconds, uint32_t seed) {
  const auto frames = static_cast<size_t>(rate * seconds);
  std::vector<float> out(2 * frames);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
  constexpr double kTau = 2 * std::numbers::pi;
  static const double kChords[4][3] = {{220.0, 277.18, 329.63}, {196.0, 246.94, 293.66},
                                       {174.61, 220.0, 261.63}, {164.81, 207.65, 246.94}};
  // Oscillators run as rotating phasors: cheap, and exact enough for a fixture.
  struct Osc {
    double re = 1, im = 0, c = 1, s = 0;
    void tune(double hz, uint32_t r) { c = std::cos(kTau * hz / r), s = std::sin(kTau * hz / r); }
    double next() {
      const double x = re * c - im * s;
      im = re * s + im * c;
      re = x;
      return im;
    }
  };
  Osc chord[3], bass, kick;
  const double beat = 60.0 / 126.0;
  for (size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    if (i % (2 * rate) == 0) {
      const auto& ch = kChords[(i / (2 * rate)) % 4];
      for (int k = 0; k < 3; ++k) chord[k].tune(ch[k] * (1 + 0.002 * k), rate);
      bass.tune(ch[0] / 4, rate);
    }
    const double in_beat = std::fmod(t, beat);
    if (i == 0 || in_beat * rate < 1) kick = Osc{}, kick.tune(55, rate);
    const double env = std::exp(-in_beat * 18);
    const double hat = std::fmod(t + beat / 2, beat) < 0.02 ? 0.08 : 0.0;
    const double c = 0.12 * (chord[0].next() + chord[1].next() + chord[2].next());
    const double b = 0.2 * bass.next();
    const double k = 0.5 * env * kick.next();
    const float n = noise(rng);
    out[2 * i] = static_cast<float>(c + b + k + (0.02 + hat) * n);
    out[2 * i + 1] = static_cast<float>(0.9 * c + b + k + (0.02 + hat) * noise(rng));
  }
  return out;
}

void write_wav(const fs::path& path, const std::vector<float>& samples, uint32_t rate) {
  std::ofstream f(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  const auto bytes = static_cast<uint32_t>(samples.size() * 2);
  f.write("RIFF", 4);
  u32(36 + bytes);
  f.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(2);
  u32(rate);
  u32(rate * 4);
  u16(4);
  u16(16);
  f.write("data", 4);
  u32(bytes);
  for (float s : samples) {
    const auto v = static_cast<int16_t>(std::lround(std::clamp(s, -1.0f, 1.0f) * 32767));
    f.write(reinterpret_cast<const char*>(&v), 2);
  }
}

const fs::path& fixture_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("vt-decks-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    write_wav(d / "song.wav", music_like(kSongRate, kSongSeconds, 7), kSongRate);
    for (const char* out : {"-c:a libmp3lame -b:a 320k song.mp3", "-c:a flac song.flac"}) {
      const std::string cmd =
          "cd '" + d.string() + "' && ffmpeg -v error -y -i song.wav " + out + " >/dev/null 2>&1";
      if (std::system(cmd.c_str()) != 0) std::abort();
    }
    std::atexit([] { fs::remove_all(fs::temp_directory_path() / ("vt-decks-bench-" + std::to_string(::getpid()))); });
    return d;
  }();
  return dir;
}

const char* const kFiles[] = {"song.mp3", "song.flac"};

long page_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt + u.ru_majflt;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// CPU time of the whole process (every thread), in seconds.
double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// The deck's decode: open, then sleep until the worker says the store is
// finished (waking once: on one core, waking to poll would take turns with
// the worker), then let the worker close the file and codec, as the bare
// loop's time includes its own. Only then is this the store's last owner,
// so the store always goes back to the pool for the next decode.
bool deck_decode(const fs::path& file, std::string& error) {
  auto song = open_deck_file(file);
  if (!song) {
    error = song.error_text();
    return false;
  }
  (*song)->finished.wait(false, std::memory_order_acquire);
  while (song->use_count() > 1) std::this_thread::yield();
  return true;
}

// The least any decoder of this file must do: demux and decode every packet
// of the audio track on one thread, and drop the frames.
bool bare_decode(const fs::path& file) {
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, file.c_str(), nullptr, nullptr) < 0) return false;
  bool ok = avformat_find_stream_info(fmt, nullptr) >= 0;
  const int stream = ok ? av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0) : -1;
  AVCodecContext* ctx = nullptr;
  if (stream >= 0) {
    const AVCodec* codec = avcodec_find_decoder(fmt->streams[stream]->codecpar->codec_id);
    ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
    ok = ctx && avcodec_parameters_to_context(ctx, fmt->streams[stream]->codecpar) >= 0;
    if (ok) ctx->thread_count = 1;
    ok = ok && avcodec_open2(ctx, codec, nullptr) >= 0;
  } else {
    ok = false;
  }
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  while (ok && av_read_frame(fmt, pkt) >= 0) {
    if (pkt->stream_index == stream && avcodec_send_packet(ctx, pkt) >= 0) {
      while (avcodec_receive_frame(ctx, frame) >= 0) benchmark::DoNotOptimize(frame->data[0]);
    }
    av_packet_unref(pkt);
  }
  if (ok && avcodec_send_packet(ctx, nullptr) >= 0) {
    while (avcodec_receive_frame(ctx, frame) >= 0) benchmark::DoNotOptimize(frame->data[0]);
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  avformat_close_input(&fmt);
  return ok;
}

// The figures of the closing summary, filled in by the benchmarks: every
// value a figure took, one per round or per repetition.
std::map<std::string, std::vector<double>>& figures() {
  static std::map<std::string, std::vector<double>> m;
  return m;
}

// Store 0: the store pool holds a store from an earlier song, as it does once
// a set has let its first song go (one untimed decode fills it); the figure
// with the target. Store 1: the pool is emptied before every deck decode, so
// each store is new, as for the first songs of a session.
void BM_DeckDecodeVsBareLoop(benchmark::State& state) {
  const char* name = kFiles[state.range(0)];
  const bool fresh = state.range(1) == 1;
  const fs::path file = fixture_dir() / name;
  state.SetLabel(std::string(name) + (fresh ? ", new store" : ", reused store"));
  std::string error;
  if (!fresh && !deck_decode(file, error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  double deck_s = 0, bare_s = 0, deck_cpu = 0, bare_cpu = 0;
  double deck_best = 1e9, bare_best = 1e9;
  long deck_faults = 0;
  const std::string figure = std::string("decode ") + name + (fresh ? ", new store" : "") + " / bare loop";
  std::vector<double>& rounds = figures()[figure + ", each round"];
  for (auto _ : state) {
    if (fresh) store_pool::clear();
    // Interleaved, so that a change of machine load falls on both alike.
    auto t0 = std::chrono::steady_clock::now();
    double c0 = process_cpu_seconds();
    const long faults0 = page_faults();
    if (!deck_decode(file, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    const double deck_one = seconds_since(t0);
    deck_s += deck_one, deck_best = std::min(deck_best, deck_one);
    deck_cpu += process_cpu_seconds() - c0;
    deck_faults += page_faults() - faults0;
    t0 = std::chrono::steady_clock::now();
    c0 = process_cpu_seconds();
    if (!bare_decode(file)) {
      state.SkipWithError("the bare libavcodec loop failed");
      return;
    }
    const double bare_one = seconds_since(t0);
    bare_s += bare_one, bare_best = std::min(bare_best, bare_one);
    bare_cpu += process_cpu_seconds() - c0;
    rounds.push_back(bare_one / deck_one);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["deck_x_realtime"] = kSongSeconds * n / deck_s;
  state.counters["bare_x_realtime"] = kSongSeconds * n / bare_s;
  state.counters["ratio"] = bare_s / deck_s;
  // The same from the CPU time every thread spent (the deck decodes on its
  // worker, so the benchmark's own CPU column counts the bare loop alone):
  // above "ratio" by what waiting, hand-over or other programs on the core
  // cost the deck side in wall time.
  state.counters["cpu_ratio"] = bare_cpu / deck_cpu;
  // Fastest against fastest: other programs only ever add time, so on a
  // shared core this is the steadier figure from one run.
  state.counters["best_ratio"] = bare_best / deck_best;
  state.counters["deck_page_faults"] = static_cast<double>(deck_faults) / n;
  figures()[figure + ", fastest of each"].push_back(bare_best / deck_best);
}
BENCHMARK(BM_DeckDecodeVsBareLoop)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

enum BlockCase { kPlain = 0, kKeyLock = 1, kKeyLockFx = 2 };
const char* const kBlockNames[] = {"plain", "key lock", "key lock + effect"};

// Four decks playing a minute-long song each, looped, at slightly different
// rates (so every frame is interpolated), with a gain, EQ and filter setting,
// through the master;
// key lock and one effect on every deck as the case asks (the costliest
// kinds: reverb, distortion, phaser, ping-pong).
void BM_FourDecksBlock(benchmark::State& state) {
  const auto which = static_cast<BlockCase>(state.range(0));
  state.SetLabel(kBlockNames[which]);
  constexpr uint32_t kRate = 48000, kFrames = 128;
  auto tracks = make_spsc_ring<std::shared_ptr<TrackAudio>>(64);
  auto samples = make_spsc_ring<std::shared_ptr<SamplerSample>>(64);
  NativeDecks decks(DecksInit{std::move(tracks.producer), std::move(samples.producer), std::make_shared<DeckReports>()});
  constexpr uint8_t kKinds[] = {kFxReverb, kFxDistortion, kFxPhaser, kFxPingpong};
  for (uint8_t d = 0; d < 4; ++d) {
    const std::vector<float> music = music_like(kSongRate, 60, 11 + d);
    const uint64_t n = music.size() / 2;
    auto song = TrackAudio::make(kSongRate, n, n);
    for (uint64_t i = 0; i < n; ++i) {
      const auto l = static_cast<uint16_t>(to_pcm16(music[2 * i]));
      const auto r = static_cast<uint16_t>(to_pcm16(music[2 * i + 1]));
      song->frames[i] = static_cast<uint32_t>(r) << 16 | l;
    }
    song->decoded.store(n);
    song->finished.store(true);
    decks.apply_command(MixerCommand::for_deck(deck_cmd::kLoad, d, LoadPayload{1.0, 1}, std::move(song)));
    DeckGains g;
    g.eq_low = 0.2f * d;
    g.filter = d == 3 ? -0.3f : 0.0f;
    g.xf = 0.7f;
    decks.apply_command(MixerCommand::for_deck(deck_cmd::kGains, d, g));
    // A long loop keeps the decks playing however many blocks the run takes.
    decks.apply_command(MixerCommand::for_deck(deck_cmd::kLoop, d, LoopPayload{1.0, 55.0, true}));
    if (which != kPlain) decks.apply_command(MixerCommand::for_deck(deck_cmd::kKeyLock, d, OnPayload{true}));
    if (which == kKeyLockFx) decks.apply_command(MixerCommand::for_deck(deck_cmd::kFx, d, FxPayload{0.5f, kKinds[d]}));
    decks.apply_command(MixerCommand::for_deck(deck_cmd::kPlay, d, PlayPayload{false, 0, 1.01 + 0.01 * d}));
  }
  std::vector<float> master(2 * kFrames), cue(2 * kFrames);
  double clock = 0;
  auto block = [&] {
    // As the mixer renders each block.
    const DenormalsOffForBlock denormals_off;
    decks.render(master, cue, kRate, 0, clock, 1.0 / kRate);
    clock += kFrames / static_cast<double>(kRate);
  };
  // Past the motor start and the stretchers' warm-up and fade, so that every
  // block measured is what the case says.
  for (int i = 0; i < 200; ++i) block();
  for (uint8_t d = 0; d < 4; ++d) {
    const DeckReportRow& row = decks.reports().rows[d];
    if (row.playing.load() != 1 || row.key_lock_active.load() != (which != kPlain ? 1 : 0)) {
      state.SkipWithError("a deck is not playing as the case says");
      return;
    }
    if (which == kKeyLockFx && (row.fx_state.load() & 0xff) != kKinds[d] + 1u) {
      state.SkipWithError("a deck's effect is not on");
      return;
    }
  }
  for (auto _ : state) {
    std::fill(master.begin(), master.end(), 0.0f);
    block();
    benchmark::DoNotOptimize(master.data());
  }
  for (uint8_t d = 0; d < 4; ++d) {
    if (decks.reports().rows[d].playing.load() != 1) state.SkipWithError("a deck stopped during the run");
  }
  state.counters["rt_fraction"] = benchmark::Counter(static_cast<double>(state.iterations()) * kFrames / kRate,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FourDecksBlock)->Arg(kPlain)->Arg(kKeyLock)->Arg(kKeyLockFx)->MinTime(1.0)->UseRealTime();

// One deck's effect alone on a 128-frame block of music, at half wet, the
// share of the four-deck figure each effect takes.
void BM_EffectBlock(benchmark::State& state) {
  const auto kind = static_cast<uint8_t>(state.range(0));
  const char* const names[] = {"filter", "delay", "echo", "ping-pong", "flanger", "phaser", "chorus", "reverb",
                               "distortion"};
  state.SetLabel(names[kind]);
  constexpr uint32_t kRate = 48000, kFrames = 128;
  const std::vector<float> music = music_like(kRate, 4, 5);
  auto rack = build_fx_rack(kRate);
  set_fx(*rack, kind, 0.5f);
  std::vector<float> block(2 * kFrames);
  size_t at = 0;
  for (auto _ : state) {
    std::copy_n(music.begin() + static_cast<ptrdiff_t>(at), 2 * kFrames, block.begin());
    at = at + 4 * kFrames > music.size() ? 0 : at + 2 * kFrames;
    const DenormalsOffForBlock denormals_off;
    render_fx(*rack, block, kRate);
    benchmark::DoNotOptimize(block.data());
  }
}
BENCHMARK(BM_EffectBlock)->Arg(kFxReverb)->Arg(kFxDistortion)->Arg(kFxPhaser)->Arg(kFxPingpong)->UseRealTime();

// Keeps every repetition's block figure for the summary (the mean, median
// and spread that repetitions add are not blocks).
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      const bool decks = run.run_name.function_name == "BM_FourDecksBlock";
      if ((!decks && run.run_name.function_name != "BM_EffectBlock") || run.error_occurred ||
          run.run_type != Run::RT_Iteration)
        continue;
      const double per_block_s = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      figures()[std::string(decks ? "four decks, " : "one effect, ") + run.report_label +
                ", share of a 128-frame block"]
          .push_back(per_block_s / (128.0 / 48000.0));
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Min, median and max of each figure's values; a target holds for the median.
  std::printf("\n%-58s %8s %8s %8s %6s %8s\n", "figure", "min", "median", "max", "values", "target");
  for (const auto& [name, values] : figures()) {
    if (values.empty()) continue;
    const vt::bench::Spread s = vt::bench::spread(values);
    const bool block = name.starts_with("four decks") || name.starts_with("one effect");
    const bool targeted = name.starts_with("four decks") && name.find("effect") != std::string::npos;
    const bool decode_target = name.find("new store") == std::string::npos && name.ends_with("fastest of each");
    const char* target = block ? (targeted ? "< 0.07" : "") : (decode_target ? ">= 0.95" : "");
    std::printf("%-58s %8.3f %8.3f %8.3f %6zu %8s\n", name.c_str(), s.min, s.median, s.max, values.size(), target);
  }
  benchmark::Shutdown();
  return 0;
}
