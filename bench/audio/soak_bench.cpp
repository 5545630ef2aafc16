// Three seconds of four playing decks through the whole engine on a simulated
// device with 128-frame periods (2.7 ms). The target is zero late periods
// ("late_wakeups": a wake more than two periods and 2 ms after the previous
// one) and zero empty device buffers ("buffer_empty"); run it on a quiet
// machine, since another process's load shows up here too.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "vt-audio/tests/soak_rig.h"

using namespace vt::audio;

namespace {

void BM_FourDecksSoak(benchmark::State& state) {
  double late = 0, empty = 0, periods = 0, max_render_us = 0;
  for (auto _ : state) {
    SoakRig rig;
    const auto counters = rig.counters();
    if (!counters) {
      state.SkipWithError("the simulated output did not open");
      return;
    }
    // The first periods fill the device buffer; count from a settled stream.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const uint64_t late0 = counters->late_wakeups.load(), empty0 = counters->buffer_empty.load(),
                   calls0 = counters->callbacks.load();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    late += double(counters->late_wakeups.load() - late0);
    empty += double(counters->buffer_empty.load() - empty0);
    periods += double(counters->callbacks.load() - calls0);
    max_render_us = std::max(max_render_us, double(counters->max_render_us.load()));
  }
  state.counters["late_wakeups"] = late;
  state.counters["buffer_empty"] = empty;
  state.counters["periods"] = periods;
  state.counters["max_render_us"] = max_render_us;
}
BENCHMARK(BM_FourDecksSoak)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
