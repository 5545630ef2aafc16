// The MIDI service: the one owner of MIDI on the native side. It keeps the
// registered transports, the table of every port seen in this run (stable
// keys, handles, counters, state, open connections), the event channel from
// the input callbacks to "midi-dispatch", the output channel to
// "midi-output", the page's sink and the counters the diagnostics show.
//
// Lock order wherever two are held: `sink_lock` (shared) before `ports_lock`
// before `counters_lock` (exclusive) or `transports_lock` (shared). The two
// sender locks are never taken while `ports_lock` is held. Device opens,
// closes and writes run under `ports_lock`; sink calls run under `sink_lock`
// held shared.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "os/result.h"
#include "vt-midi/channel.h"
#include "vt-midi/event.h"
#include "vt-midi/transport.h"

namespace vt::midi {

enum class MidiPortState : uint8_t { Connected = 0, Busy = 1, Error = 2, Disconnected = 3 };

// Written by "midi-dispatch", read by snapshots and diagnostics; each value
// is read on its own, not as a consistent set.
struct PortCounters {
  std::atomic<uint64_t> events{0};
  std::atomic<uint64_t> timing_noise{0};  // 0xF8 and 0xFE messages
  std::atomic<int64_t> last_event_us{0};  // capture time of the last counted message; 0: none
};

struct MidiPort {
  std::string key;
  MidiPortInfo info;       // as listed by the latest pass that listed it
  size_t transport = 0;    // index in the service's transport list
  uint32_t handle = 0;     // given once per key, never reused
  std::shared_ptr<PortCounters> counters;
  MidiPortState state = MidiPortState::Disconnected;
  std::optional<std::string> error;  // absent while Connected or Disconnected
  std::unique_ptr<MidiInputConnection> input;
  std::unique_ptr<MidiOutputConnection> output;  // never for synthesizers
};

struct MidiPortTable {
  std::unordered_map<std::string, MidiPort> entries;  // never shrinks while the service lives
  uint32_t next_handle = 0;                           // the last handle given out
};

struct MidiOutputCommand {
  enum class Kind : uint8_t { SendToPort, SendToAll, ForgetRepeats };
  Kind kind = Kind::SendToAll;
  std::string key;             // SendToPort, ForgetRepeats
  std::vector<uint8_t> bytes;  // one short message (checked by the producer)
};

struct MidiPortSnapshot {
  std::string key;
  std::string name;
  uint32_t handle = 0;
  std::string transport;
  MidiDirection direction = MidiDirection::input;
  MidiPortState state = MidiPortState::Disconnected;
  std::string manufacturer;  // "" when unknown
  std::optional<std::string> usbVid;
  std::optional<std::string> usbPid;
  std::optional<uint8_t> interfaceNumber;
  std::optional<std::string> serialTail;  // the full serial never leaves the service
  std::optional<std::string> product;
  std::optional<std::string> error;
  bool synth = false;
  std::optional<std::string> driverVersion;
  uint64_t events = 0;
  uint64_t timingNoise = 0;
  std::optional<int64_t> lastEventAgeMs;
};

struct MidiTransportSnapshot {
  std::string name;
  bool supported = false;
};

struct MidiSnapshot {
  uint64_t rev = 0;
  std::vector<MidiPortSnapshot> ports;
  std::vector<MidiTransportSnapshot> transports;
};

// Where batches and device snapshots go (the main window posts them to the
// page). Both calls run with the service's sink lock held shared: they must
// not block for long and must not replace the sink.
class MidiSink {
 public:
  virtual ~MidiSink() = default;
  virtual void on_events(std::span<const MidiEvent> batch) = 0;
  virtual void on_devices(const MidiSnapshot& snapshot) = 0;
};

// The last events that went into batches, oldest first; room allocated once.
class RecentEvents {
 public:
  static constexpr size_t kCapacity = 256;
  void push(const MidiEvent& event);
  std::vector<MidiEvent> oldest_first() const;
  size_t size() const { return count_; }

 private:
  std::array<MidiEvent, kCapacity> ring_{};
  size_t start_ = 0;
  size_t count_ = 0;
};

struct MidiService {
  MidiService();
  ~MidiService();
  MidiService(const MidiService&) = delete;
  MidiService& operator=(const MidiService&) = delete;

  std::shared_mutex transports_lock;
  std::vector<std::shared_ptr<MidiTransport>> transports;

  std::mutex ports_lock;
  MidiPortTable ports;

  std::shared_mutex counters_lock;
  std::unordered_map<uint32_t, std::shared_ptr<PortCounters>> counters;

  std::mutex event_tx_lock;
  MidiEventSender eventTx;
  std::mutex event_rx_lock;
  std::optional<Receiver<MidiEvent>> eventRx;

  std::mutex output_tx_lock;
  Sender<MidiOutputCommand> outputTx;
  std::mutex output_rx_lock;
  std::optional<Receiver<MidiOutputCommand>> outputRx;

  std::shared_mutex sink_lock;
  std::shared_ptr<MidiSink> sink;

  std::mutex recent_lock;
  RecentEvents recent;

  std::atomic<uint64_t> events{0};            // sum of batch sizes
  std::atomic<uint64_t> batches{0};           // batches formed
  std::atomic<uint64_t> deliveredBatches{0};  // batches handed to the sink
  std::atomic<uint64_t> maxBatch{0};
  std::atomic<uint64_t> sent{0};            // output messages written
  std::atomic<uint64_t> repeatsSkipped{0};  // repeated output values not written
  std::atomic<uint64_t> errors{0};          // failed output writes
  std::atomic<uint64_t> rev{1};             // raised by each reconcile pass that changed something

  std::mutex rescan_lock;
  bool rescanRequested = false;
  std::condition_variable rescanSignal;

  std::atomic<bool> active{false};   // the page has started native MIDI
  std::atomic<bool> started{false};  // the threads run

  // Longest wait of the hot-plug loop between passes; set before start.
  std::chrono::milliseconds hotplug_interval{1000};
};

// Service operations; any thread.
void add_midi_transport(MidiService& service, std::shared_ptr<MidiTransport> transport);
void request_midi_rescan(MidiService& service);
// False for anything but one short message to a connected, open output.
bool queue_midi_to_port(MidiService& service, std::string_view key, std::span<const uint8_t> bytes);
// False for anything but one short message with at least one connected, open output.
bool queue_midi_all_outputs(MidiService& service, std::span<const uint8_t> bytes);
// Makes "midi-output" forget what it last wrote to a connected, open output,
// in queue order, so the next message to it is never skipped as a repeat
// (the page repaints a controller whose lamps it no longer knows); false
// for any other key.
bool queue_midi_forget_repeats(MidiService& service, std::string_view key);

// Installs the sink (every call) and, on the first call only, starts
// "midi-dispatch", "midi-output" and "midi-hotplug". The threads are never
// joined. A failure names the thread that could not be started.
Status start_midi_service(const std::shared_ptr<MidiService>& service, std::shared_ptr<MidiSink> sink);

// Thread bodies.
void midi_dispatch_loop(Receiver<MidiEvent> events, std::shared_ptr<MidiService> service);
void midi_output_loop(Receiver<MidiOutputCommand> commands, std::shared_ptr<MidiService> service);
[[noreturn]] void midi_hotplug_loop(std::shared_ptr<MidiService> service);

// What "midi-output" remembers of the last value written per port, status
// and first data byte.
class RepeatMemory {
 public:
  std::optional<uint8_t> find(const std::string& key, uint8_t status, uint8_t data1) const;
  void store(const std::string& key, uint8_t status, uint8_t data1, uint8_t value);
  void forget(const std::string& key);

 private:
  std::unordered_map<std::string, std::unordered_map<uint16_t, uint8_t>> ports_;
};

// Writes one message to the port with this key, skipping a three-byte
// repeat; the port table lock must be held.
void send_midi_output(MidiService& service, MidiPortTable& table, const std::string& key,
                      std::span<const uint8_t> bytes, RepeatMemory& repeats);

// The port key: the transport id, "-" and the low 48 bits of a 64-bit FNV-1a
// hash of the port's identity and its occurrence number among identical
// listings of the transport. Counts the identity in `occurrences`.
std::string make_port_key(std::string_view transport_id, const MidiPortInfo& info,
                          std::unordered_map<std::string, uint32_t>& occurrences);
uint64_t fnv1a64(std::string_view bytes);

// One pass: list every transport, open what is listed and closed, close what
// is gone; a pass that changed anything raises `rev` and, while active,
// posts a snapshot.
void reconcile_midi_ports(MidiService& service);

MidiSnapshot midi_snapshot(MidiService& service);
MidiPortSnapshot midi_port_snapshot_rows(const MidiPort& port, int64_t now_us);

// The page's JSON form of a snapshot, with null for absent optional values.
nlohmann::json midi_device_to_json(const MidiSnapshot& snapshot);
nlohmann::json midi_port_state_json(uint8_t state);

nlohmann::json midi_diagnostics_json(MidiService& service);

}  // namespace vt::midi
