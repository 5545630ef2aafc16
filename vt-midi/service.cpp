/*
 * Builds the service's two channels, accepts output messages from any thread, and starts the
 * worker threads. The constructor stores both ends of each channel in the service; the start call
 * takes the receiving ends out and gives one each to the dispatch and output threads. The queueing
 * functions check the bytes and the port table first, let go of the table lock, and only then take
 * the sender lock. A true result therefore means that the command was queued for a port usable at
 * the time of the check, not that it was written.
 */
#include "vt-midi/service.h"

#include "os/thread.h"

namespace vt::midi {

// Until the ring is full only count_ grows. After that the slot at start_ holds the oldest event,
// so it is overwritten and start_ moves on: the 257th event lands in slot 0 and slot 1 becomes the
// oldest. The class does no locking of its own.
void RecentEvents::push(const MidiEvent& event) {
  if (count_ == kCapacity) {
    ring_[start_] = event;
    start_ = (start_ + 1) % kCapacity;
    return;
  }
  ring_[(start_ + count_) % kCapacity] = event;
  ++count_;
}

std::vector<MidiEvent> RecentEvents::oldest_first() const {
  std::vector<MidiEvent> out;
  out.reserve(count_);
  // With a full ring and start_ at 3 this reads slots 3 to 255, then 0 to 2.
  for (size_t i = 0; i < count_; ++i) out.push_back(ring_[(start_ + i) % kCapacity]);
  return out;
}

MidiService::MidiService() {
  auto [event_tx, event_rx] = make_channel<MidiEvent>();
  eventTx = std::move(event_tx);
  eventRx.emplace(std::move(event_rx));
  auto [output_tx, output_rx] = make_channel<MidiOutputCommand>();
  outputTx = std::move(output_tx);
  outputRx.emplace(std::move(output_rx));
}

MidiService::~MidiService() {
  // Release order: transports, ports (closing open connections), counters,
  // then the channel ends, the sink and the ring.
  transports.clear();
  ports.entries.clear();
  counters.clear();
  eventTx.reset();
  eventRx.reset();
  outputTx.reset();
  outputRx.reset();
  sink.reset();
}

void add_midi_transport(MidiService& service, std::shared_ptr<MidiTransport> transport) {
  {
    // Exclusive, because growing the vector can move its elements under a reader that holds the
    // lock shared.
    std::unique_lock lock(service.transports_lock);
    service.transports.push_back(std::move(transport));
  }
  request_midi_rescan(service);
}

void request_midi_rescan(MidiService& service) {
  {
    std::lock_guard lock(service.rescan_lock);
    // Set under the mutex so that a waiter testing the flag before it sleeps cannot miss the
    // request. Requests made before the flag is cleared merge into one.
    service.rescanRequested = true;
  }
  service.rescanSignal.notify_all();
}

namespace {

bool usable_output(const MidiPort& port) {
  return port.output && port.state == MidiPortState::Connected;
}

bool queue_output(MidiService& service, MidiOutputCommand command) {
  std::lock_guard lock(service.output_tx_lock);
  return service.outputTx.send(std::move(command));
}

// The table lock ends with this function, so callers can go on to the sender lock without holding
// both.
bool usable_output_key(MidiService& service, std::string_view key) {
  std::lock_guard lock(service.ports_lock);
  auto it = service.ports.entries.find(std::string(key));
  return it != service.ports.entries.end() && usable_output(it->second);
}

}  // namespace

bool queue_midi_to_port(MidiService& service, std::string_view key, std::span<const uint8_t> bytes) {
  if (!is_short_message(bytes) || !usable_output_key(service, key)) return false;
  return queue_output(service, {MidiOutputCommand::Kind::SendToPort, std::string(key),
                                std::vector<uint8_t>(bytes.begin(), bytes.end())});
}

bool queue_midi_forget_repeats(MidiService& service, std::string_view key) {
  if (!usable_output_key(service, key)) return false;
  return queue_output(service, {MidiOutputCommand::Kind::ForgetRepeats, std::string(key), {}});
}

bool queue_midi_all_outputs(MidiService& service, std::span<const uint8_t> bytes) {
  if (!is_short_message(bytes)) return false;
  {
    // This block closes before the queueing call for the same lock order. One usable port is
    // enough here.
    std::lock_guard lock(service.ports_lock);
    bool any = false;
    for (const auto& [key, port] : service.ports.entries) {
      if (usable_output(port)) {
        any = true;
        break;
      }
    }
    if (!any) return false;
  }
  return queue_output(service, {MidiOutputCommand::Kind::SendToAll, {},
                                std::vector<uint8_t>(bytes.begin(), bytes.end())});
}

Status start_midi_service(const std::shared_ptr<MidiService>& service, std::shared_ptr<MidiSink> sink) {
  {
    // Waits for sink calls that hold the lock shared, so the old sink is not swapped out in the
    // middle of a call.
    std::unique_lock lock(service->sink_lock);
    service->sink = std::move(sink);
  }
  // The exchange lets exactly one caller go on to start threads; later calls have replaced the
  // sink and return success.
  if (service->started.exchange(true)) return {};

  std::optional<Receiver<MidiEvent>> events;
  {
    std::lock_guard lock(service->event_rx_lock);
    // The swap leaves the service's optional empty, so the receiver has a single owner from here
    // on.
    events.swap(service->eventRx);
  }
  std::optional<Receiver<MidiOutputCommand>> commands;
  {
    std::lock_guard lock(service->output_rx_lock);
    commands.swap(service->outputRx);
  }
  if (!events) return make_error("event receiver");
  if (!commands) return make_error("output receiver");

  // std::function needs copyable callables: the receivers travel in shared boxes.
  auto event_box = std::make_shared<Receiver<MidiEvent>>(std::move(*events));
  auto command_box = std::make_shared<Receiver<MidiOutputCommand>>(std::move(*commands));
  // The captured shared pointer keeps the service alive while the thread uses it. The body moves
  // the receiver out of its box, so it can run only once.
  Status dispatch = os::spawn_detached({"midi-dispatch", os::kDefaultStack}, [service, event_box] {
    midi_dispatch_loop(std::move(*event_box), service);
  });
  if (!dispatch) return make_error("midi dispatch thread: " + dispatch.error_text());
  Status output = os::spawn_detached({"midi-output", os::kDefaultStack}, [service, command_box] {
    midi_output_loop(std::move(*command_box), service);
  });
  if (!output) return make_error("midi output thread: " + output.error_text());
  Status hotplug = os::spawn_detached({"midi-hotplug", os::kDefaultStack},
                                      [service] { midi_hotplug_loop(service); });
  if (!hotplug) return make_error("midi hot-plug thread: " + hotplug.error_text());
  return {};
}

}  // namespace vt::midi
