// Events per second through "midi-dispatch": a burst of 100,000 messages is
// queued on the event channel and timed until the last one reaches the sink
// as part of a batch (the page message text built for every batch).
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "vt-midi/page_messages.h"
#include "vt-midi/service.h"

namespace {

using namespace vt::midi;

class CountingSink final : public MidiSink {
 public:
  void on_events(std::span<const MidiEvent> batch) override {
    bytes += midi_events_message(batch).size();
    delivered.fetch_add(batch.size(), std::memory_order_release);
  }
  void on_devices(const MidiSnapshot&) override {}
  std::atomic<uint64_t> delivered{0};
  uint64_t bytes = 0;
};

void BM_DispatchBurst(benchmark::State& state) {
  const int64_t burst = state.range(0);
  for (auto _ : state) {
    auto service = std::make_shared<MidiService>();
    auto sink = std::make_shared<CountingSink>();
    service->sink = sink;
    service->active = true;
    service->counters[1] = std::make_shared<PortCounters>();
    auto [tx, rx] = make_channel<MidiEvent>();
    std::thread loop([rx = std::move(rx), service]() mutable { midi_dispatch_loop(std::move(rx), service); });
    for (int64_t i = 0; i < burst; ++i) {
      MidiEvent e;
      e.handle = 1;
      e.tUs = i;
      e.len = 3;
      e.data = {0xB0, uint8_t(i & 0x7F), uint8_t((i >> 7) & 0x7F)};
      tx.send(e);
    }
    while (sink->delivered.load(std::memory_order_acquire) < uint64_t(burst)) std::this_thread::yield();
    tx.reset();
    loop.join();
  }
  state.SetItemsProcessed(state.iterations() * burst);
  state.counters["events_per_s"] =
      benchmark::Counter(double(state.iterations() * burst), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DispatchBurst)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
