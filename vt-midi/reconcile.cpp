// The reconcile pass brings the port table in line with what the transports
// list now, and "midi-hotplug" runs it about once a second or at once when a
// rescan is asked for. Listing runs outside every lock; opens and closes run
// under the port table lock, so two passes apply their results in turn.
#include <cstdio>

#include "vt-midi/service.h"
#include "vt-midi/unicode_text.h"

namespace vt::midi {

// 64-bit FNV-1a: xor first, then multiply, with overflow wrapping. Port keys are built from this
// hash, so a change here renames every port.
uint64_t fnv1a64(std::string_view bytes) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

// The key hashes transport, direction, USB ids, lower-case trimmed name and serial, so it stays
// the same from pass to pass while these do. With vendor 0x00ab, product 0x0012 and interface 2
// the USB part is "00ab:0012:2"; without both ids it is "-".
std::string make_port_key(std::string_view transport_id, const MidiPortInfo& info,
                          std::unordered_map<std::string, uint32_t>& occurrences) {
  const UsbIdentity& id = info.identity;
  std::string usb = "-";
  if (id.usbVid && id.usbPid) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04x:%04x:", unsigned(*id.usbVid), unsigned(*id.usbPid));
    usb = buffer;
    if (id.interfaceNumber) usb += std::to_string(unsigned(*id.interfaceNumber));
  }
  std::string identity = std::string(transport_id) + "|" +
                         (info.direction == MidiDirection::input ? "in" : "out") + "|" + usb + "|" +
                         unicode_lower(trim_unicode_space(info.name)) + "|" + (id.serial ? *id.serial : "-");
  // Ports that look the same are told apart by listing order: the first gets "#0", the second
  // "#1". The map must start empty in each pass, or the numbers would keep rising and known ports
  // would get new keys.
  uint32_t& seen = occurrences.try_emplace(identity, 0).first->second;
  std::string numbered = identity + "#" + std::to_string(seen);
  ++seen;
  char key[48];
  // The mask keeps the low 48 bits, which is exactly the 12 zero-padded hex digits printed.
  std::snprintf(key, sizeof key, "-%012llx",
                static_cast<unsigned long long>(fnv1a64(numbered) & 0xFFFFFFFFFFFFull));
  return std::string(transport_id) + key;
}

namespace {

struct DesiredPort {
  MidiPortInfo info;
  size_t transport = 0;
  std::string key;
};

void close_connections(MidiPort& port) {
  if (port.input) {
    port.input->close();
    port.input.reset();
  }
  if (port.output) {
    port.output->close();
    port.output.reset();
  }
}

// The same key now names a device behind another interface path: identical
// controllers without serials trade places in the listing when one of them
// goes. The open connection belongs to the old device, so it is replaced.
bool device_moved(const MidiPort& port, const MidiPortInfo& listed) {
  // A path missing on either side counts as not moved, so the open connection is kept.
  const auto& before = port.info.identity.interfacePath;
  const auto& now = listed.identity.interfacePath;
  return before && now && *before != *now;
}

// Stores an opened connection in `slot`, or turns the failure into state and text.
template <class Connection>
void take_open_outcome(MidiPort& port, MidiOpenResult<Connection> opened, std::unique_ptr<Connection>& slot) {
  if (auto* connection = std::get_if<std::unique_ptr<Connection>>(&opened)) {
    slot = std::move(*connection);
    port.state = MidiPortState::Connected;
    port.error.reset();
    return;
  }
  MidiOpenError error = std::get<MidiOpenError>(std::move(opened));
  switch (error.kind) {
    case MidiOpenError::Kind::InUse:
      port.state = MidiPortState::Busy;
      port.error = midi_open_error_text(error);
      break;
    // A device that vanished during the open is no error to show. If it is still listed, the next
    // pass tries again.
    case MidiOpenError::Kind::Gone:
      port.state = MidiPortState::Disconnected;
      port.error.reset();
      break;
    case MidiOpenError::Kind::Other:
      port.state = MidiPortState::Error;
      port.error = std::move(error.text);
      break;
  }
}

void open_port(MidiPort& port, MidiTransport& transport, const MidiEventSender& events) {
  if (port.info.direction == MidiDirection::input) {
    take_open_outcome(port, transport.open_input(port.info, port.handle, events), port.input);
  } else if (port.info.synth) {
    // Synthesizers are never opened; they count as connected.
    port.state = MidiPortState::Connected;
    port.error.reset();
  } else {
    take_open_outcome(port, transport.open_output(port.info), port.output);
  }
}

}  // namespace

void reconcile_midi_ports(MidiService& service) {
  std::vector<std::shared_ptr<MidiTransport>> transports;
  {
    std::shared_lock lock(service.transports_lock);
    // The copied shared pointers keep the transports alive while they are listed without the lock,
    // and the indexes stored in `desired` refer to this copy.
    transports = service.transports;
  }

  std::vector<DesiredPort> desired;
  for (size_t t = 0; t < transports.size(); ++t) {
    std::string_view transport_id = transports[t]->id();
    std::unordered_map<std::string, uint32_t> occurrences;
    for (MidiPortInfo& info : transports[t]->enumerate()) {
      std::string key = make_port_key(transport_id, info, occurrences);
      desired.push_back({std::move(info), t, std::move(key)});
    }
  }

  MidiEventSender events;
  {
    std::lock_guard lock(service.event_tx_lock);
    events = service.eventTx;
  }

  bool changed = false;
  std::vector<std::string> opened_outputs;
  {
    std::lock_guard lock(service.ports_lock);
    MidiPortTable& table = service.ports;

    // Ports no longer listed are closed but stay in the table, so a device that comes back under
    // the same key keeps its handle and counters.
    for (auto& [key, port] : table.entries) {
      if (port.state == MidiPortState::Disconnected) continue;
      bool listed = false;
      for (const DesiredPort& d : desired) {
        if (d.key == key) {
          listed = true;
          break;
        }
      }
      if (listed) continue;
      close_connections(port);
      port.state = MidiPortState::Disconnected;
      port.error.reset();
      changed = true;
    }

    for (DesiredPort& d : desired) {
      auto it = table.entries.find(d.key);
      if (it == table.entries.end()) {
        uint32_t handle = ++table.next_handle;
        auto counters = std::make_shared<PortCounters>();
        {
          // The counters must be registered before the port is opened. The dispatcher caches a
          // substitute for a handle it cannot find, so the counts of an input that sent too early
          // would stay lost.
          std::unique_lock counters_lock(service.counters_lock);
          service.counters.emplace(handle, counters);
        }
        MidiPort port;
        port.key = d.key;
        port.info = d.info;
        port.transport = d.transport;
        port.handle = handle;
        port.counters = std::move(counters);
        it = table.entries.emplace(d.key, std::move(port)).first;
        changed = true;
      }
      MidiPort& port = it->second;
      // This has to be compared before port.info is overwritten below, or the old path would be
      // gone.
      bool moved = port.state == MidiPortState::Connected && device_moved(port, d.info);
      port.info = std::move(d.info);
      port.transport = d.transport;
      // Only a connected port that has not moved is left alone; busy, failed and disconnected
      // ports are tried again in every pass while they are listed.
      if (port.state == MidiPortState::Connected && !moved) continue;
      if (moved) {
        close_connections(port);
        port.state = MidiPortState::Disconnected;
        changed = true;
      }
      MidiPortState state_before = port.state;
      std::optional<std::string> error_before = port.error;
      open_port(port, *transports[port.transport], events);
      // The output loop skips values it believes the device already has. A newly opened device may
      // not hold them, so its remembered values are dropped after the table lock is released.
      if (port.state == MidiPortState::Connected && port.output) opened_outputs.push_back(port.key);
      // A port that stays busy with the same text does not count as a change, so repeated failed
      // opens do not send the page a snapshot each time.
      if (port.state != state_before || port.error != error_before) changed = true;
    }
  }

  for (std::string& key : opened_outputs) {
    std::lock_guard lock(service.output_tx_lock);
    (void)service.outputTx.send({MidiOutputCommand::Kind::ForgetRepeats, std::move(key), {}});
  }

  if (changed) {
    // The revision rises even while the service is inactive; only the call to the sink depends on
    // `active`.
    service.rev.fetch_add(1, std::memory_order_acq_rel);
    if (service.active.load(std::memory_order_acquire)) {
      std::shared_lock lock(service.sink_lock);
      if (service.sink) service.sink->on_devices(midi_snapshot(service));
    }
  }
}

// The first pass runs before any wait. A rescan asked for during a pass leaves the flag set, so
// the wait is skipped and another pass follows at once; the flag is cleared under the same lock
// that guards the test.
void midi_hotplug_loop(std::shared_ptr<MidiService> service) {
  for (;;) {
    reconcile_midi_ports(*service);
    std::unique_lock lock(service->rescan_lock);
    // One wait: a timeout, a wake-up and a spurious return are alike.
    if (!service->rescanRequested) service->rescanSignal.wait_for(lock, service->hotplug_interval);
    service->rescanRequested = false;
  }
}

}  // namespace vt::midi
