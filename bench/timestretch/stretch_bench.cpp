// Stereo streams stretched the way a deck does it: every call asks for a
// 128-frame output block and hands over as much input as the speed calls
// for. For each sample rate and speed, one stream alone and four streams as
// four decks play them (the four instances of an engine take turns block by
// block, as the mixer runs its decks' stretchers in each period). The
// engines take turns of whole seconds of output, in an order that turns by
// one every round, so that a busy neighbour on the core falls on all of them
// alike while no engine's state evicts another's from the cache within a
// turn, which a program runs only one of. Per engine: the real-time factor
// (seconds of one stream's output per second of work, "rtf"), the slowest
// single block ("worst_us") and the 99.9th percentile block ("p999_us") over
// every round; per other engine, the deck stretcher's real-time factor, 99th
// percentile and slowest block against its, from each round, as min, median
// and max; per case, the load average when it ended.
//
// Run: taskset -c N timestretch_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/spread.h"
#include "timestretch/tests/music_signal.h"
#include "timestretch/timestretch.h"

#ifdef VT_BENCH_RUBBERBAND
#include <rubberband/RubberBandStretcher.h>
#endif
#ifdef VT_BENCH_SOUNDTOUCH
#include <soundtouch/SoundTouch.h>
#endif

namespace {

constexpr size_t kBlock = 128;
constexpr double kSpeeds[] = {0.8, 1.0, 1.25};
constexpr int kRates[] = {44100, 48000};
constexpr int kDeckCounts[] = {1, 4};

// Ten seconds of the music-like test signal, per rate.
const std::vector<float>& test_signal(int rate) {
  static std::map<int, std::vector<float>> cache;
  auto& v = cache[rate];
  if (!v.empty()) return v;
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> noise(-0.01f, 0.01f);
  v = vt::ts::test::music_like(size_t(rate) * 10, rate, 2, [&] { return noise(gen); });
  return v;
}

// Hands out the input frames for each block at a fractional speed, looping
// over the test signal.
class Feed {
 public:
  // Deck `deck` plays from its own place in the signal.
  Feed(int rate, double speed, int deck)
      : signal_(test_signal(rate)), speed_(speed), pos_(size_t(deck) * size_t(rate) * 5 / 2) {}
  // Frames due for the next block of `outFrames` output frames.
  size_t due(size_t outFrames) {
    owed_ += double(outFrames) * speed_;
    size_t n = size_t(owed_);
    owed_ -= double(n);
    return n;
  }
  // A pointer to n interleaved frames (copied when they wrap).
  const float* take(size_t n) {
    size_t frames = signal_.size() / 2;
    if (pos_ + n > frames) pos_ = 0;
    const float* p = signal_.data() + 2 * pos_;
    pos_ += n;
    return p;
  }

 private:
  const std::vector<float>& signal_;
  double speed_;
  double owed_ = 0.0;
  size_t pos_;
};

// An engine makes one 128-frame stereo block per call.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual void block(float* out) = 0;
};

class DeckStretcher final : public Engine {
 public:
  DeckStretcher(int rate, double speed, int deck)
      : feed_(rate, speed, deck), s_(stretch_create(2, float(rate), 0, 1)) {}
  ~DeckStretcher() override { stretch_destroy(s_); }
  void block(float* out) override {
    size_t n = feed_.due(kBlock);
    stretch_process(s_, feed_.take(n), int32_t(n), out, int32_t(kBlock));
  }

 private:
  Feed feed_;
  TimeStretcher* s_;
};

#ifdef VT_BENCH_RUBBERBAND
class RubberBandEngine final : public Engine {
 public:
  RubberBandEngine(int rate, double speed, int deck, bool finer)
      : feed_(rate, speed, deck),
        rb_(size_t(rate), 2,
            RubberBand::RubberBandStretcher::OptionProcessRealTime |
                (finer ? RubberBand::RubberBandStretcher::OptionEngineFiner
                       : RubberBand::RubberBandStretcher::OptionEngineFaster),
            1.0 / speed, 1.0),
        left_(8192),
        right_(8192) {
    rb_.setMaxProcessSize(8192);
  }
  void block(float* out) override {
    while (rb_.available() < int(kBlock)) {
      size_t n = std::clamp<size_t>(rb_.getSamplesRequired(), 1, 8192);
      const float* in = feed_.take(n);
      for (size_t i = 0; i < n; ++i) {
        left_[i] = in[2 * i];
        right_[i] = in[2 * i + 1];
      }
      const float* planes[2] = {left_.data(), right_.data()};
      rb_.process(planes, n, false);
    }
    float* planes[2] = {left_.data(), right_.data()};
    rb_.retrieve(planes, kBlock);
    for (size_t i = 0; i < kBlock; ++i) {
      out[2 * i] = left_[i];
      out[2 * i + 1] = right_[i];
    }
  }

 private:
  Feed feed_;
  RubberBand::RubberBandStretcher rb_;
  std::vector<float> left_, right_;
};
#endif

#ifdef VT_BENCH_SOUNDTOUCH
class SoundTouchEngine final : public Engine {
 public:
  SoundTouchEngine(int rate, double speed, int deck) : feed_(rate, speed, deck) {
    st_.setSampleRate(unsigned(rate));
    st_.setChannels(2);
    st_.setTempo(speed);
  }
  void block(float* out) override {
    while (st_.numSamples() < kBlock) {
      size_t n = std::max<size_t>(feed_.due(kBlock), 1);
      st_.putSamples(feed_.take(n), unsigned(n));
    }
    st_.receiveSamples(out, unsigned(kBlock));
  }

 private:
  Feed feed_;
  soundtouch::SoundTouch st_;
};
#endif

using Factory = std::unique_ptr<Engine> (*)(int rate, double speed, int deck);

constexpr int kRounds = 10;
constexpr int kTurnSeconds = 1;

using vt::bench::load_average;
using vt::bench::percentile;
using vt::bench::spread;
using vt::bench::Spread;

double rtf(const std::vector<double>& block_us, int rate) {
  double spent = 0;
  for (double us : block_us) spent += us;
  return spent > 0 ? 1e6 * double(block_us.size() * kBlock) / rate / spent : 0.0;
}

struct EngineFigures {
  double rtf = 0, worst = 0, p999 = 0;
  // Ours against this engine's, per round.
  std::vector<double> rtf_ratio, p99_ratio, worst_ratio;
};

std::vector<std::pair<std::string, Factory>>& engines() {
  static std::vector<std::pair<std::string, Factory>> e;
  return e;
}

struct CaseFigures {
  std::map<std::string, EngineFigures> by_engine;
  std::string load;  // when the case ended
};

// Per case ("rate:48000/speed%:125/decks:4"), per engine.
std::map<std::string, CaseFigures>& results() {
  static std::map<std::string, CaseFigures> r;
  return r;
}

// One iteration is one round; the deck stretcher is the first engine.
void run_case(benchmark::State& state) {
  const int rate = int(state.range(0));
  const double speed = double(state.range(1)) / 100.0;
  const int decks = int(state.range(2));
  const size_t n = engines().size();
  std::vector<std::vector<std::unique_ptr<Engine>>> made(n);
  std::vector<float> out(2 * kBlock);
  for (size_t e = 0; e < n; ++e) {
    for (int d = 0; d < decks; ++d) {
      made[e].push_back(engines()[e].second(rate, speed, d));
      // Past every engine's start-up latency before timing.
      for (int i = 0; i < 2 * rate / int(kBlock); ++i) made[e].back()->block(out.data());
    }
  }
  const int blocks = int(kTurnSeconds * rate / int(kBlock));
  CaseFigures& result = results()["rate:" + std::to_string(rate) + "/speed%:" + std::to_string(state.range(1)) +
                                  "/decks:" + std::to_string(decks)];
  auto& figures = result.by_engine;
  std::vector<std::vector<double>> all(n), round(n);
  int rounds = 0;
  for (auto _ : state) {
    for (auto& r : round) r.clear();
    for (size_t turn = 0; turn < n; ++turn) {
      // Which engine goes first turns with every round.
      const size_t e = (turn + size_t(rounds)) % n;
      for (int b = 0; b < blocks; ++b) {
        for (auto& deck : made[e]) {
          auto t0 = std::chrono::steady_clock::now();
          deck->block(out.data());
          auto t1 = std::chrono::steady_clock::now();
          round[e].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
          benchmark::DoNotOptimize(out.data());
        }
      }
    }
    for (size_t e = 0; e < n; ++e) {
      all[e].insert(all[e].end(), round[e].begin(), round[e].end());
      if (e == 0) continue;
      EngineFigures& f = figures[engines()[e].first];
      f.rtf_ratio.push_back(rtf(round[0], rate) / rtf(round[e], rate));
      f.p99_ratio.push_back(percentile(round[0], 0.99) / percentile(round[e], 0.99));
      f.worst_ratio.push_back(percentile(round[0], 1.0) / percentile(round[e], 1.0));
    }
    ++rounds;
  }
  for (size_t e = 0; e < n; ++e) {
    EngineFigures& f = figures[engines()[e].first];
    f.rtf = rtf(all[e], rate);
    f.worst = percentile(all[e], 1.0);
    // The worst block on a busy machine is often the scheduler's doing; the
    // 99.9th percentile shows the engine's own slow blocks.
    f.p999 = percentile(all[e], 0.999);
    state.counters["rtf_" + engines()[e].first] = f.rtf;
  }
  state.counters["block_budget_us"] = 1e6 * double(kBlock) / rate;
  result.load = load_average();
}

}  // namespace

int main(int argc, char** argv) {
  engines().push_back({"deck_stretcher", [](int rate, double speed, int deck) -> std::unique_ptr<Engine> {
                         return std::make_unique<DeckStretcher>(rate, speed, deck);
                       }});
#ifdef VT_BENCH_RUBBERBAND
  engines().push_back({"rubberband_faster", [](int rate, double speed, int deck) -> std::unique_ptr<Engine> {
                         return std::make_unique<RubberBandEngine>(rate, speed, deck, false);
                       }});
  engines().push_back({"rubberband_finer", [](int rate, double speed, int deck) -> std::unique_ptr<Engine> {
                         return std::make_unique<RubberBandEngine>(rate, speed, deck, true);
                       }});
#endif
#ifdef VT_BENCH_SOUNDTOUCH
  engines().push_back({"soundtouch", [](int rate, double speed, int deck) -> std::unique_ptr<Engine> {
                         return std::make_unique<SoundTouchEngine>(rate, speed, deck);
                       }});
#endif
  for (int decks : kDeckCounts) {
    for (int rate : kRates) {
      for (double speed : kSpeeds) {
        benchmark::RegisterBenchmark("engines_in_turn", run_case)
            ->Args({rate, long(std::lround(speed * 100)), decks})
            ->ArgNames({"rate", "speed%", "decks"})
            ->Iterations(kRounds)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // The deck stretcher's figures against each other engine's, from the rounds:
  // a real-time factor ratio above 1 means ours is faster; a block-time ratio
  // below 1 means our slow blocks are quicker.
  std::printf("\n%-30s %-18s %7s %9s %9s  %-20s  %-20s  %-20s  %s\n", "case", "engine", "rtf", "worst_us",
              "p999_us", "rtf ours/x", "p99 block ours/x", "worst block ours/x", "load average");
  std::printf("%-30s %-18s %7s %9s %9s  %-20s  %-20s  %-20s\n", "", "", "", "", "", "min / median / max",
              "min / median / max", "min / median / max");
  for (const auto& [name, result] : results()) {
    const auto& by_engine = result.by_engine;
    for (const auto& [engine, make] : engines()) {
      auto it = by_engine.find(engine);
      if (it == by_engine.end()) continue;
      const EngineFigures& f = it->second;
      std::printf("%-30s %-18s %7.1f %9.1f %9.1f", name.c_str(), engine.c_str(), f.rtf, f.worst, f.p999);
      if (f.rtf_ratio.empty()) {
        std::printf("  %-20s  %-20s  %-20s  %s\n", "-", "-", "-", result.load.c_str());
        continue;
      }
      for (const auto* ratios : {&f.rtf_ratio, &f.p99_ratio, &f.worst_ratio}) {
        const Spread r = spread(*ratios);
        std::printf("  %6.2f %6.2f %6.2f", r.min, r.median, r.max);
      }
      std::printf("  %s\n", result.load.c_str());
    }
  }
  return 0;
}
