// The page's view of the port table: one sorted row per known port, the
// transports and the revision, copied under the table lock without any I/O.
#include <algorithm>
#include <cstdio>

#include "vt-midi/clock.h"
#include "vt-midi/service.h"
#include "vt-midi/unicode_text.h"

namespace vt::midi {

namespace {

// Pads to four lower-case digits, so 0x0A4B becomes "0a4b".
std::string hex4(uint16_t value) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "%04x", unsigned(value));
  return buffer;
}

}  // namespace

// Takes no lock itself; midi_snapshot calls it with the port table lock held, which keeps the
// strings and the state from changing during the copy.
MidiPortSnapshot midi_port_snapshot_rows(const MidiPort& port, int64_t now_us) {
  MidiPortSnapshot row;
  row.key = port.key;
  row.name = port.info.name;
  row.handle = port.handle;
  row.transport = std::string(port.info.transport);
  row.direction = port.info.direction;
  row.state = port.state;
  row.error = port.error;
  row.synth = port.info.synth;
  row.driverVersion = port.info.driverVersion;
  const UsbIdentity& id = port.info.identity;
  row.manufacturer = id.manufacturer.value_or(std::string());
  row.product = id.product;
  row.interfaceNumber = id.interfaceNumber;
  if (id.usbVid) row.usbVid = hex4(*id.usbVid);
  if (id.usbPid) row.usbPid = hex4(*id.usbPid);
  if (id.serial) row.serialTail = "\u2026" + last_characters(*id.serial, 4);
  if (port.counters) {
    // The three loads are independent: an event counted between them can show in the age but not
    // yet in the count.
    row.events = port.counters->events.load(std::memory_order_relaxed);
    row.timingNoise = port.counters->timing_noise.load(std::memory_order_relaxed);
    int64_t last = port.counters->last_event_us.load(std::memory_order_relaxed);
    // Zero means no event so far, and the age then stays absent instead of counting from the
    // clock's origin. Division drops the fraction: 2,500 microseconds give 2.
    if (last > 0) row.lastEventAgeMs = (now_us - last) / 1000;
  }
  return row;
}

MidiSnapshot midi_snapshot(MidiService& service) {
  // One clock reading serves all rows, so their ages can be compared with each other.
  int64_t now = midi_now_us();
  MidiSnapshot snapshot;
  std::lock_guard lock(service.ports_lock);
  snapshot.ports.reserve(service.ports.entries.size());
  for (const auto& [key, port] : service.ports.entries) {
    snapshot.ports.push_back(midi_port_snapshot_rows(port, now));
  }
  // The hash map has no useful order, so rows are sorted with inputs first, then by name, then by
  // handle. Handles are unique per key, which settles equal names: two inputs called "Pad One"
  // with handles 2 and 5 keep that order in every snapshot.
  std::stable_sort(snapshot.ports.begin(), snapshot.ports.end(),
                   [](const MidiPortSnapshot& a, const MidiPortSnapshot& b) {
                     if (a.direction != b.direction) return a.direction == MidiDirection::input;
                     if (a.name != b.name) return a.name < b.name;  // byte order
                     return a.handle < b.handle;
                   });
  {
    // Taken inside the port table lock, the order the service's header lays down.
    std::shared_lock transports_lock(service.transports_lock);
    for (const auto& transport : service.transports) {
      snapshot.transports.push_back({std::string(transport->id()), transport->supported()});
    }
  }
  snapshot.rev = service.rev.load(std::memory_order_acquire);
  return snapshot;
}

}  // namespace vt::midi
