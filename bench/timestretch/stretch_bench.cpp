// One stereo stream stretched the way a deck does it: every call asks for a
// 128-frame output block and hands over as much input as the speed calls
// for. For each sample rate and speed the engines take turns block by block,
// as the decks' stretchers do in the mixer, in rounds of two seconds of
// output each, so that a busy neighbour on the core falls on all of them
// alike. Per engine: the real-time factor (seconds of output per second of
// work, "rtf"), the slowest single block ("worst_us") and the 99.9th
// percentile block ("p999_us") over every round; per other engine, the deck
// stretcher's real-time factor, 99th percentile and slowest block against
// its, from each round, as min, median and max.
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
  Feed(int rate, double speed) : signal_(test_signal(rate)), speed_(speed) {}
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
  size_t pos_ = 0;
};

// An engine makes one 128-frame stereo block per call.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual void block(float* out) = 0;
};

class DeckStretcher final : public Engine {
 public:
  DeckStretcher(int rate, double speed) : feed_(rate, speed), s_(stretch_create(2, float(rate), 0, 1)) {}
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
  RubberBandEngine(int rate, double speed, bool finer)
      : feed_(rate, speed),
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
  SoundTouchEngine(int rate, double speed) : feed_(rate, speed) {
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

using Factory = std::unique_ptr<Engine> (*)(int rate, double speed);

constexpr int kRounds = 10;
constexpr double kRoundSeconds = 2.0;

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

// Per case ("rate:48000/speed%:125"), per engine.
std::map<std::string, std::map<std::string, EngineFigures>>& results() {
  static std::map<std::string, std::map<std::string, EngineFigures>> r;
  return r;
}

// One iteration is one round; the deck stretcher is the first engine.
void run_case(benchmark::State& state) {
  const int rate = int(state.range(0));
  const double speed = double(state.range(1)) / 100.0;
  const size_t n = engines().size();
  std::vector<std::unique_ptr<Engine>> made;
  std::vector<float> out(2 * kBlock);
  for (const auto& [name, make] : engines()) {
    made.push_back(make(rate, speed));
    // Past every engine's start-up latency before timing.
    for (int i = 0; i < 2 * rate / int(kBlock); ++i) made.back()->block(out.data());
  }
  const int blocks = int(kRoundSeconds * rate / double(kBlock));
  auto& figures = results()["rate:" + std::to_string(rate) + "/speed%:" + std::to_string(state.range(1))];
  std::vector<std::vector<double>> all(n), round(n);
  int rounds = 0;
  for (auto _ : state) {
    for (auto& r : round) r.clear();
    for (int b = 0; b < blocks; ++b) {
      // Which engine goes first turns with every block.
      for (size_t turn = 0; turn < n; ++turn) {
        const size_t e = (turn + size_t(b + rounds)) % n;
        auto t0 = std::chrono::steady_clock::now();
        made[e]->block(out.data());
        auto t1 = std::chrono::steady_clock::now();
        round[e].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        benchmark::DoNotOptimize(out.data());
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
}

}  // namespace

int main(int argc, char** argv) {
  engines().push_back({"deck_stretcher", [](int rate, double speed) -> std::unique_ptr<Engine> {
                         return std::make_unique<DeckStretcher>(rate, speed);
                       }});
#ifdef VT_BENCH_RUBBERBAND
  engines().push_back({"rubberband_faster", [](int rate, double speed) -> std::unique_ptr<Engine> {
                         return std::make_unique<RubberBandEngine>(rate, speed, false);
                       }});
  engines().push_back({"rubberband_finer", [](int rate, double speed) -> std::unique_ptr<Engine> {
                         return std::make_unique<RubberBandEngine>(rate, speed, true);
                       }});
#endif
#ifdef VT_BENCH_SOUNDTOUCH
  engines().push_back({"soundtouch", [](int rate, double speed) -> std::unique_ptr<Engine> {
                         return std::make_unique<SoundTouchEngine>(rate, speed);
                       }});
#endif
  for (int rate : kRates) {
    for (double speed : kSpeeds) {
      benchmark::RegisterBenchmark("engines_in_turn", run_case)
          ->Args({rate, long(std::lround(speed * 100))})
          ->ArgNames({"rate", "speed%"})
          ->Iterations(kRounds)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // The deck stretcher's figures against each other engine's, from the rounds:
  // a real-time factor ratio above 1 means ours is faster; a block-time ratio
  // below 1 means our slow blocks are quicker.
  std::printf("\n%-22s %-18s %7s %9s %9s  %-20s  %-20s  %-20s\n", "case", "engine", "rtf", "worst_us", "p999_us",
              "rtf ours/x", "p99 block ours/x", "worst block ours/x");
  std::printf("%-22s %-18s %7s %9s %9s  %-20s  %-20s  %-20s\n", "", "", "", "", "", "min / median / max",
              "min / median / max", "min / median / max");
  for (const auto& [name, by_engine] : results()) {
    for (const auto& [engine, make] : engines()) {
      auto it = by_engine.find(engine);
      if (it == by_engine.end()) continue;
      const EngineFigures& f = it->second;
      std::printf("%-22s %-18s %7.1f %9.1f %9.1f", name.c_str(), engine.c_str(), f.rtf, f.worst, f.p999);
      if (f.rtf_ratio.empty()) {
        std::printf("  %-20s  %-20s  %-20s\n", "-", "-", "-");
        continue;
      }
      for (const auto* ratios : {&f.rtf_ratio, &f.p99_ratio, &f.worst_ratio}) {
        const Spread r = spread(*ratios);
        std::printf("  %6.2f %6.2f %6.2f", r.min, r.median, r.max);
      }
      std::printf("\n");
    }
  }
  return 0;
}
