// "midi-dispatch": the one consumer of the event channel. Everything waiting
// when it wakes (up to 512 events) becomes one batch for the page; MIDI clock
// and active sensing are only counted. After the first sight of a port and
// once the batch has grown, an event costs no lock and no allocation.
#include "vt-midi/service.h"

namespace vt::midi {

namespace {

constexpr size_t kMaxBatch = 512;

bool is_timing_noise(uint8_t status) { return status == 0xF8 || status == 0xFE; }

class Dispatcher {
 public:
  explicit Dispatcher(std::shared_ptr<MidiService> service) : service_(std::move(service)) {
    batch_.reserve(64);
  }

  void handle(const MidiEvent& event) {
    PortCounters& counters = counters_for(event.handle);
    if (is_timing_noise(event.data[0])) {
      counters.timing_noise.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    counters.events.fetch_add(1, std::memory_order_relaxed);
    counters.last_event_us.store(event.tUs, std::memory_order_relaxed);
    batch_.push_back(event);
  }

  bool full() const { return batch_.size() >= kMaxBatch; }
  void begin() { batch_.clear(); }

  void flush() {
    MidiService& s = *service_;
    uint64_t n = batch_.size();
    if (n == 0) return;
    s.events.fetch_add(n, std::memory_order_relaxed);
    s.batches.fetch_add(1, std::memory_order_relaxed);
    uint64_t seen = s.maxBatch.load(std::memory_order_relaxed);
    while (n > seen && !s.maxBatch.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
    }
    {
      std::lock_guard lock(s.recent_lock);
      for (const MidiEvent& event : batch_) s.recent.push(event);
    }
    if (!s.active.load(std::memory_order_acquire)) return;
    std::shared_lock lock(s.sink_lock);
    if (s.sink) {
      s.sink->on_events(batch_);
      s.deliveredBatches.fetch_add(1, std::memory_order_relaxed);
    }
  }

 private:
  PortCounters& counters_for(uint32_t handle) {
    auto cached = cache_.find(handle);
    if (cached != cache_.end()) return *cached->second;
    std::shared_ptr<PortCounters> found;
    {
      std::shared_lock lock(service_->counters_lock);
      auto it = service_->counters.find(handle);
      if (it != service_->counters.end()) found = it->second;
    }
    // A handle the service does not know still flows; its counts go nowhere.
    if (!found) found = std::make_shared<PortCounters>();
    return *cache_.emplace(handle, std::move(found)).first->second;
  }

  std::shared_ptr<MidiService> service_;
  std::vector<MidiEvent> batch_;
  std::unordered_map<uint32_t, std::shared_ptr<PortCounters>> cache_;
};

}  // namespace

void midi_dispatch_loop(Receiver<MidiEvent> events, std::shared_ptr<MidiService> service) {
  Dispatcher dispatcher(std::move(service));
  for (;;) {
    std::optional<MidiEvent> event = events.recv();
    if (!event) return;
    dispatcher.begin();
    dispatcher.handle(*event);
    while (!dispatcher.full()) {
      event = events.try_recv();
      if (!event) break;
      dispatcher.handle(*event);
    }
    dispatcher.flush();
  }
}

}  // namespace vt::midi
