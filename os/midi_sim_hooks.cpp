/*
 * Turns an action name and a JSON body into a call on a SimMidi and packs the result as status,
 * content type and body. The dispatcher at the end parses the body once and hands the object to
 * one of four handlers. Each handler checks its fields before it touches the simulator, so a 400
 * leaves the devices as they were. The port numbers that plug answers with are what the other
 * three actions take.
 */
#include "os/midi_sim_hooks.h"

#include <atomic>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "os/strict_json.h"

namespace vt::os {

namespace {

using nlohmann::json;

SimMidiHookAnswer text(int status, std::string message) {
  return {status, "text/plain; charset=utf-8", std::move(message)};
}

SimMidiHookAnswer answer_json(const json& value) {
  return {200, "application/json; charset=utf-8", value.dump()};
}

// A whole number from 0 to `max` under `key`; nothing when absent or anything else.
std::optional<uint32_t> number(const json& object, const char* key, uint32_t max) {
  auto it = object.find(key);
  // The type test must come before get, which throws on a string or other non-number. The range is
  // compared in 64 bits, before narrowing: 4294967296 is refused here, where a cast first would
  // turn it into 0.
  if (it == object.end() || !it->is_number_unsigned() || it->get<uint64_t>() > max) return std::nullopt;
  return uint32_t(it->get<uint64_t>());
}

std::optional<std::string> text_field(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool flag(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

json port_or_null(std::optional<SimMidi::PortId> port) { return port ? json(*port) : json(nullptr); }

SimMidiHookAnswer plug(SimMidi& sim, const json& body) {
  // Paths of identical controllers differ, as the system's do.
  static std::atomic<int> instances{0};
  auto name = text_field(body, "name");
  const bool input = flag(body, "input");
  const bool output = flag(body, "output");
  if (!name || (!input && !output)) return text(400, "expected {\"name\", \"input\": true and/or \"output\": true}");
  // Indexing a const object with a missing key is undefined, hence the contains test first. A
  // "usb" of null counts as present and is refused below.
  const json* usb = body.contains("usb") ? &body["usb"] : nullptr;
  if (usb && !usb->is_object()) return text(400, "\"usb\" is an object");
  std::optional<uint32_t> vid, pid, interface_number;
  if (usb) {
    vid = number(*usb, "vid", 0xFFFF);
    pid = number(*usb, "pid", 0xFFFF);
    interface_number = number(*usb, "interface", 0xFF);
    if (!vid || !pid) return text(400, "\"usb\" needs \"vid\" and \"pid\" from 0 to 65535");
    // number() gives nothing both for an absent key and for a bad value. Leaving "interface" out
    // is allowed, so contains tells the two apart: 300 is an error, not a port without an
    // interface number.
    if (usb->contains("interface") && !interface_number) return text(400, "\"interface\" is from 0 to 255");
  }
  // Counted once per request, so the input and output plugged together share one instance and the
  // next request gets another.
  const int instance = ++instances;
  auto make = [&](MidiDirection direction) {
    if (!usb) {
      SimMidiPort port;
      port.direction = direction;
      port.name = *name;
      return port;
    }
    std::optional<uint8_t> mi;
    if (interface_number) mi = uint8_t(*interface_number);
    // A serial that is absent or not a string stays empty as an optional, which selects the path
    // form for devices without one.
    return sim_usb_midi_port(direction, *name, uint16_t(*vid), uint16_t(*pid), mi, text_field(*usb, "serial"),
                             text_field(*usb, "manufacturer").value_or(""),
                             text_field(*usb, "product").value_or(*name), instance);
  };
  std::optional<SimMidi::PortId> in, out;
  if (input) in = sim.plug(make(MidiDirection::input));
  if (output) out = sim.plug(make(MidiDirection::output));
  return answer_json({{"input", port_or_null(in)}, {"output", port_or_null(out)}});
}

SimMidiHookAnswer unplug(SimMidi& sim, const json& body) {
  auto ports = body.find("ports");
  if (ports == body.end() || !ports->is_array()) return text(400, "expected {\"ports\": [port, ...]}");
  for (const json& port : *ports) {
    // The whole list is checked before the first unplug, so [1, "x"] removes nothing.
    if (!port.is_number_unsigned()) return text(400, "a port is a whole number");
  }
  for (const json& port : *ports) sim.unplug(port.get<SimMidi::PortId>());
  return {204, "text/plain; charset=utf-8", ""};
}

SimMidiHookAnswer deliver(SimMidi& sim, const json& body) {
  auto port = number(body, "port", UINT32_MAX);
  auto bytes = body.find("bytes");
  if (!port || bytes == body.end() || !bytes->is_array() || bytes->empty() || bytes->size() > 3) {
    return text(400, "expected {\"port\", \"bytes\": [1 to 3 bytes]}");
  }
  std::vector<uint8_t> message;
  for (const json& b : *bytes) {
    if (!b.is_number_unsigned() || b.get<uint64_t>() > 0xFF) return text(400, "a byte is a whole number from 0 to 255");
    message.push_back(uint8_t(b.get<uint64_t>()));
  }
  return answer_json({{"delivered", sim.deliver(*port, message)}});
}

SimMidiHookAnswer written(SimMidi& sim, const json& body) {
  auto port = number(body, "port", UINT32_MAX);
  if (!port) return text(400, "expected {\"port\"}");
  json messages = json::array();
  for (uint32_t packed : sim.written(*port)) {
    json message = json::array();
    // The first byte of a message sits in the lowest bits, so the cast picks out the status byte.
    // With a length of 3, 0x643C90 unpacks to 144, 60, 100. Where no length is known, all three
    // low bytes are listed.
    const size_t length = midi_short_message_length(uint8_t(packed)).value_or(3);
    for (size_t i = 0; i < length; ++i) message.push_back((packed >> (8 * i)) & 0xFF);
    messages.push_back(std::move(message));
  }
  return answer_json({{"messages", std::move(messages)}});
}

}  // namespace

SimMidiHookAnswer answer_sim_midi_hook(SimMidi& sim, std::string_view action, const std::string& body) {
  json doc = parse_json_or_null(body);
  // Tested before the action, so an unknown action with a bad body gets 400 rather than 404.
  if (!doc.is_object()) return text(400, "expected a JSON object");
  if (action == "plug") return plug(sim, doc);
  if (action == "unplug") return unplug(sim, doc);
  if (action == "deliver") return deliver(sim, doc);
  if (action == "written") return written(sim, doc);
  return text(404, "no MIDI hook \"" + std::string(action) + "\"");
}

}  // namespace vt::os
