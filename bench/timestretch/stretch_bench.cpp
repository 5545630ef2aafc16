// One stereo stream stretched the way a deck does it: every call asks for a
// 128-frame output block and hands over as much input as the speed calls
// for. Reports, per engine, sample rate and speed, the real-time factor
// (seconds of output per second of work, counter "rtf"), the slowest single
// block ("worst_us") and the 99.9th percentile block ("p999_us"), then prints
// how the other engines compare.
//
// Run: timestretch_bench [--benchmark_min_time=2]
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

void run_engine(benchmark::State& state, Factory make) {
  const int rate = int(state.range(0));
  const double speed = double(state.range(1)) / 100.0;
  std::unique_ptr<Engine> engine = make(rate, speed);
  std::vector<float> out(2 * kBlock);
  // Past every engine's start-up latency before timing.
  for (int i = 0; i < 2 * rate / int(kBlock); ++i) engine->block(out.data());
  std::vector<double> times;
  times.reserve(1 << 20);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    engine->block(out.data());
    auto t1 = std::chrono::steady_clock::now();
    times.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    benchmark::DoNotOptimize(out.data());
  }
  std::sort(times.begin(), times.end());
  state.counters["rtf"] = benchmark::Counter(double(kBlock) / rate, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["worst_us"] = times.empty() ? 0.0 : times.back();
  // The worst block on a busy machine is often the scheduler's doing; the
  // 99.9th percentile shows the engine's own slow blocks.
  state.counters["p999_us"] = times.empty() ? 0.0 : times[times.size() * 999 / 1000];
  state.counters["block_budget_us"] = 1e6 * double(kBlock) / rate;
}

void register_engine(const std::string& name, Factory make) {
  for (int rate : kRates) {
    for (double speed : kSpeeds) {
      benchmark::RegisterBenchmark(name.c_str(), run_engine, make)
          ->Args({rate, long(std::lround(speed * 100))})
          ->ArgNames({"rate", "speed%"})
          ->UseRealTime();
    }
  }
}

// Keeps every run's counters for the comparison printed at the end.
class Collector : public benchmark::ConsoleReporter {
 public:
  struct Figures {
    double rtf = 0, worst = 0, p999 = 0;
  };
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      std::string name = r.benchmark_name();
      std::string engine = name.substr(0, name.find('/'));
      std::string args = name.substr(name.find('/') + 1);
      args = args.substr(0, args.find("/real_time"));
      auto rtf = r.counters.find("rtf");
      auto worst = r.counters.find("worst_us");
      auto p999 = r.counters.find("p999_us");
      if (rtf == r.counters.end() || worst == r.counters.end() || p999 == r.counters.end()) continue;
      results[args][engine] = {rtf->second.value, worst->second.value, p999->second.value};
      if (std::find(engines.begin(), engines.end(), engine) == engines.end()) engines.push_back(engine);
    }
  }
  std::map<std::string, std::map<std::string, Figures>> results;
  std::vector<std::string> engines;
};

}  // namespace

int main(int argc, char** argv) {
  register_engine("deck_stretcher", [](int rate, double speed) -> std::unique_ptr<Engine> {
    return std::make_unique<DeckStretcher>(rate, speed);
  });
#ifdef VT_BENCH_RUBBERBAND
  register_engine("rubberband_faster", [](int rate, double speed) -> std::unique_ptr<Engine> {
    return std::make_unique<RubberBandEngine>(rate, speed, false);
  });
  register_engine("rubberband_finer", [](int rate, double speed) -> std::unique_ptr<Engine> {
    return std::make_unique<RubberBandEngine>(rate, speed, true);
  });
#endif
#ifdef VT_BENCH_SOUNDTOUCH
  register_engine("soundtouch", [](int rate, double speed) -> std::unique_ptr<Engine> {
    return std::make_unique<SoundTouchEngine>(rate, speed);
  });
#endif
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Collector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  // Ratios of the deck stretcher's figures to each other engine's: a real-time
  // factor ratio above 1 means ours is faster; a block-time ratio below 1
  // means our slow blocks are quicker.
  std::printf("\n%-22s %-18s %9s %9s %9s %11s %13s %12s\n", "case", "engine", "rtf", "worst_us", "p999_us",
              "rtf ours/x", "worst ours/x", "p999 ours/x");
  for (const auto& [args, byEngine] : reporter.results) {
    auto ours = byEngine.find("deck_stretcher");
    for (const std::string& engine : reporter.engines) {
      auto it = byEngine.find(engine);
      if (it == byEngine.end()) continue;
      const auto& f = it->second;
      if (ours != byEngine.end() && engine != "deck_stretcher") {
        const auto& o = ours->second;
        std::printf("%-22s %-18s %9.1f %9.1f %9.1f %11.2f %13.2f %12.2f\n", args.c_str(), engine.c_str(), f.rtf,
                    f.worst, f.p999, o.rtf / f.rtf, o.worst / f.worst, o.p999 / f.p999);
      } else {
        std::printf("%-22s %-18s %9.1f %9.1f %9.1f %11s %13s %12s\n", args.c_str(), engine.c_str(), f.rtf, f.worst,
                    f.p999, "-", "-", "-");
      }
    }
  }
  return 0;
}
