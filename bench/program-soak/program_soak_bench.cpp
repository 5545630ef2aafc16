// The headless program under 100 clients (library pages of 2,500 songs, the
// library's status, the program's info, songs' bytes, four page sockets)
// for ten minutes (VT_SOAK_MINUTES, VT_SOAK_CLIENTS and VT_SOAK_SOCKETS change them). Figures: resident memory at
// the start, after the first minute and at the end, its growth after the
// first minute (target: within 10 %), and the requests answered and failed.
// The growth from the third minute on is given too.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "app/tests/program_soak.h"

namespace {

void BM_ProgramSoak(benchmark::State& state) {
  const char* minutes_text = std::getenv("VT_SOAK_MINUTES");
  const int minutes = minutes_text ? std::max(1, std::atoi(minutes_text)) : 10;
  for (auto _ : state) {
    vt::test::TestFolder home;
    vt::test::SoakOptions options;
    options.length = std::chrono::minutes(minutes);
    options.sample_every = std::chrono::seconds(10);
    if (const char* clients = std::getenv("VT_SOAK_CLIENTS")) options.clients = std::max(0, std::atoi(clients));
    if (const char* sockets = std::getenv("VT_SOAK_SOCKETS")) options.page_sockets = std::max(0, std::atoi(sockets));
    const vt::test::SoakResult r = vt::test::run_program_soak(VT_APP_EXE, home, options);
    if (!r.failure.empty()) {
      state.SkipWithError(r.failure.c_str());
      return;
    }
    const double mb = 1 << 20;
    const size_t after_minute = r.resident[std::min<size_t>(6, r.resident.size() - 1)];
    state.counters["start_MB"] = double(r.resident.front()) / mb;
    state.counters["minute_MB"] = double(after_minute) / mb;
    state.counters["end_MB"] = double(r.resident.back()) / mb;
    state.counters["growth_after_minute_pct"] =
        100.0 * (double(r.resident.back()) - double(after_minute)) / double(after_minute);
    for (size_t i = 6; i < r.resident.size(); i += 6)
      state.counters["MB_at_" + std::to_string(i / 6) + "min"] = double(r.resident[i]) / mb;
    if (r.resident.size() > 18) {
      const size_t after_tap = r.resident[18];
      state.counters["growth_after_3min_pct"] =
          100.0 * (double(r.resident.back()) - double(after_tap)) / double(after_tap);
    }
    state.counters["answered"] = double(r.answered);
    state.counters["failed"] = double(r.failed);
    for (const auto& [status, count] : r.failures) state.counters["failed_" + std::to_string(status)] = double(count);
  }
}
BENCHMARK(BM_ProgramSoak)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
