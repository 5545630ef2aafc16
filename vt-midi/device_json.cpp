// The JSON form of a device snapshot, as the page receives it from the MIDI
// routes, the devices message and the diagnostics. Every optional value is
// written as null rather than left out.
#include "os/json_values.h"
#include "vt-midi/service.h"

namespace vt::midi {

// The numbers must match the MidiPortState values, which the caller casts to uint8_t. 0 and every
// value above 3 reach the default, so a new state without its own case here would be shown as
// "connected".
nlohmann::json midi_port_state_json(uint8_t state) {
  switch (state) {
    case 1:
      return "busy";
    case 2:
      return "error";
    case 3:
      return "disconnected";
    default:
      return "connected";
  }
}

nlohmann::json midi_device_to_json(const MidiSnapshot& snapshot) {
  nlohmann::json ports = nlohmann::json::array();
  for (const MidiPortSnapshot& row : snapshot.ports) {
    nlohmann::json port = nlohmann::json::object();
    port["key"] = row.key;
    port["name"] = row.name;
    port["handle"] = row.handle;
    port["transport"] = row.transport;
    port["direction"] = row.direction == MidiDirection::output ? "output" : "input";
    port["state"] = midi_port_state_json(uint8_t(row.state));
    port["manufacturer"] = row.manufacturer;
    port["usbVid"] = os::or_null(row.usbVid);
    port["usbPid"] = os::or_null(row.usbPid);
    // The test is on the optional, not on the number, so interface 0 is written as 0 and only an
    // absent one as null. The cast to unsigned makes it a plain JSON number.
    port["interfaceNumber"] =
        row.interfaceNumber ? nlohmann::json(unsigned(*row.interfaceNumber)) : nlohmann::json(nullptr);
    port["serialTail"] = os::or_null(row.serialTail);
    port["product"] = os::or_null(row.product);
    port["error"] = os::or_null(row.error);
    port["synth"] = row.synth;
    port["driverVersion"] = os::or_null(row.driverVersion);
    port["events"] = row.events;
    port["timingNoise"] = row.timingNoise;
    port["lastEventAgeMs"] = os::or_null(row.lastEventAgeMs);
    ports.push_back(std::move(port));
  }
  nlohmann::json transports = nlohmann::json::array();
  for (const MidiTransportSnapshot& t : snapshot.transports) {
    // A braced list of pairs that each start with a string becomes a JSON object, so each
    // transport is written as {"name":...,"supported":...} and not as nested arrays.
    transports.push_back({{"name", t.name}, {"supported", t.supported}});
  }
  nlohmann::json out = nlohmann::json::object();
  out["rev"] = snapshot.rev;
  out["ports"] = std::move(ports);
  out["transports"] = std::move(transports);
  return out;
}

}  // namespace vt::midi
