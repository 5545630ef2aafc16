/*
 * Keeps a table of MIDI ports in memory and answers the MidiSystem calls from it. plug adds a port
 * under a new id; device indexes are counted off among the plugged ports of one direction and
 * shift when one is unplugged, while open handles keep the id. Deliveries go to the callbacks of
 * started input handles, and accepted output messages are recorded per port to be read back. The
 * device-tree calls use node numbers packed from the port id and a place in that port's node
 * chain. mutex_ guards all of this and stays held while a callback runs.
 */
#include "os/midi_sim.h"

#include <cstdio>
#include <cstring>

namespace vt::os {

namespace {

// Cuts the result at 255 characters; a caller's serial number is appended outside it and so keeps
// its full length.
std::string format(const char* pattern, auto... args) {
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, pattern, args...);
  return buffer;
}

// Node ids: the port id in the high bits, 1 + the node's place in the chain below.
constexpr int kNodeBits = 8;

}  // namespace

// Builds a port with ids in the Windows USB style. The nodes must run from the port's own node up
// to the hub, because node_parent takes the next entry as the parent: interface, device, hub with
// an interface number, otherwise device, hub.
SimMidiPort sim_usb_midi_port(MidiDirection direction, std::string name, uint16_t vid, uint16_t pid,
                              std::optional<uint8_t> interface_number,
                              std::optional<std::string> serial, std::string manufacturer,
                              std::string product, int instance) {
  SimMidiPort port;
  port.direction = direction;
  port.name = std::move(name);
  // Version 10.0 in the layout of MidiCaps: major 0x0A, minor 0x00.
  port.driver_version = 0x0A00;
  // Without a serial number the tail depends on `instance`, so two units of one model differ: 0
  // gives "6&2f3a9c1&0&0", 1 gives "6&2f3a9c2&0&1". With a serial number `instance` leaves the
  // device id unchanged.
  std::string device_tail = serial ? *serial : format("6&%x&0&%d", 0x2f3a9c1 + instance, instance);
  std::string device_id = format("USB\\VID_%04X&PID_%04X\\", vid, pid) + device_tail;
  if (interface_number) {
    std::string interface_id = format("USB\\VID_%04X&PID_%04X&MI_%02X\\7&%x&0&%04d", vid, pid,
                                      *interface_number, 0x1a2b3c4d + instance, instance);
    // Carries the same numbers as the interface id, in lower case and with # as separator:
    // interface 2 of instance 1 has mi_02 and 7&1a2b3c4e&0&0001 in both.
    port.interface_path = format("\\\\?\\usb#vid_%04x&pid_%04x&mi_%02x#7&%x&0&%04d#", vid, pid,
                                 *interface_number, 0x1a2b3c4d + instance, instance) +
                          "{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\global";
    port.instance_id = interface_id;
    // The interface node has a generic manufacturer; the caller's manufacturer is found only on
    // its parent.
    port.nodes.push_back({interface_id, "(Generic USB Audio)", product});
    port.nodes.push_back({device_id, manufacturer, product});
  } else {
    port.interface_path = format("\\\\?\\usb#vid_%04x&pid_%04x#", vid, pid) + device_tail +
                          "#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\global";
    port.instance_id = device_id;
    port.nodes.push_back({device_id, manufacturer, product});
  }
  // Each port gets its own copy of the hub, so hubs of two ports share a device id but have
  // different node numbers.
  port.nodes.push_back({"USB\\ROOT_HUB30\\4&1b2c3d&0&0", "(Standard USB HUBs)", std::nullopt});
  return port;
}

// Ids are not reused, so a handle to an unplugged port cannot end up on a newer one. They must
// stay above 0, which plugged_id returns for "none".
SimMidi::PortId SimMidi::plug(SimMidiPort port) {
  std::lock_guard lock(mutex_);
  PortId id = ++next_port_;
  ports_[id].device = std::move(port);
  return id;
}

// Only marks the port. The entry stays because open handles still look it up and its written
// messages remain readable. An unknown id is ignored.
void SimMidi::unplug(PortId port) {
  std::lock_guard lock(mutex_);
  auto it = ports_.find(port);
  if (it != ports_.end()) it->second.plugged = false;
}

// Like the other setters that take a port, throws std::out_of_range for an id that plug did not
// return.
void SimMidi::set_held_elsewhere(PortId port, bool held) {
  std::lock_guard lock(mutex_);
  ports_.at(port).held_elsewhere = held;
}

// Affects later opens only; handles already open go on working. kMidiOk clears it.
void SimMidi::set_open_error(PortId port, uint32_t code) {
  std::lock_guard lock(mutex_);
  ports_.at(port).open_error = code;
}

void SimMidi::set_write_error(PortId port, uint32_t code) {
  std::lock_guard lock(mutex_);
  ports_.at(port).write_error = code;
}

void SimMidi::set_caps_error(PortId port, bool failing) {
  std::lock_guard lock(mutex_);
  ports_.at(port).caps_error = failing;
}

// Changes only the reported reason; no other call consults it, so ports can still be plugged and
// opened.
void SimMidi::set_unavailable(std::string why) {
  std::lock_guard lock(mutex_);
  unavailable_ = std::move(why);
}

std::optional<std::string> SimMidi::unavailable() const {
  std::lock_guard lock(mutex_);
  return unavailable_;
}

// Sends one message per call and does not split longer input: 90 3C 64 becomes 0x643C90, and bytes
// after the third are dropped. The time stamp is passed on as given, not counted from input_start.
int SimMidi::deliver(PortId port, std::span<const uint8_t> bytes, uint32_t driver_ms) {
  return deliver_raw(port, kMidiInData, midi_pack_short_message(bytes), driver_ms);
}

int SimMidi::deliver_raw(PortId port, uint32_t message, uint32_t param1, uint32_t param2) {
  std::lock_guard lock(mutex_);
  return deliver_locked(port, message, param1, param2);
}

// The caller holds mutex_, which keeps handles_ unchanged during the loop. Returns how many
// callbacks ran; 0 for an unknown or unplugged port or when no input handle is started.
int SimMidi::deliver_locked(PortId port, uint32_t message, uint32_t param1, uint32_t param2) {
  auto p = ports_.find(port);
  if (p == ports_.end() || !p->second.plugged) return 0;
  int count = 0;
  for (auto& [handle, h] : handles_) {
    if (h.port != port || h.direction != MidiDirection::input || !h.started || !h.callback) continue;
    h.callback(handle, message, h.instance, param1, param2);
    ++count;
  }
  return count;
}

std::vector<uint32_t> SimMidi::written(PortId port) const {
  std::lock_guard lock(mutex_);
  auto it = ports_.find(port);
  return it == ports_.end() ? std::vector<uint32_t>{} : it->second.written;
}

int SimMidi::open_handles(PortId port) const {
  std::lock_guard lock(mutex_);
  return open_handles_unlocked(port);
}

// Counts calls to the five device-tree methods, including those that find nothing; interface_path
// is not one of them.
uint64_t SimMidi::tree_calls() const {
  std::lock_guard lock(mutex_);
  return tree_calls_;
}

// The pointer leads into ports_, so use it only while mutex_ is held.
const SimMidi::Port* SimMidi::find_plugged(MidiDirection direction, uint32_t index) const {
  PortId id = plugged_id(direction, index);
  return id ? &ports_.at(id) : nullptr;
}

// Counts matching ports until `index` have been passed. With inputs 1 and 3 and output 2, input
// index 1 is id 3; once port 1 is unplugged, id 3 has index 0.
SimMidi::PortId SimMidi::plugged_id(MidiDirection direction, uint32_t index) const {
  uint32_t seen = 0;
  for (const auto& [id, port] : ports_) {
    if (!port.plugged || port.device.direction != direction) continue;
    if (seen++ == index) return id;
  }
  return 0;
}

// Counts the table as it is now and keeps no listing, so an index can mean another port after an
// unplug even without a new count.
uint32_t SimMidi::input_count() {
  std::lock_guard lock(mutex_);
  uint32_t n = 0;
  for (const auto& [id, port] : ports_) n += port.plugged && port.device.direction == MidiDirection::input;
  return n;
}

uint32_t SimMidi::output_count() {
  std::lock_guard lock(mutex_);
  uint32_t n = 0;
  for (const auto& [id, port] : ports_) n += port.plugged && port.device.direction == MidiDirection::output;
  return n;
}

uint32_t SimMidi::caps(MidiDirection direction, uint32_t index, MidiCaps& out) {
  std::lock_guard lock(mutex_);
  const Port* port = find_plugged(direction, index);
  if (!port) return kMidiErrBadDeviceId;
  if (port->caps_error) return kMidiErrError;
  out.name = port->device.name;
  out.driver_version = port->device.driver_version;
  // Technology applies to outputs only; inputs report 0.
  out.technology = direction == MidiDirection::output ? port->device.technology : 0;
  return kMidiOk;
}

std::optional<std::string> SimMidi::interface_path(MidiDirection direction, uint32_t index) {
  std::lock_guard lock(mutex_);
  const Port* port = find_plugged(direction, index);
  if (!port) return std::nullopt;
  return port->device.interface_path;
}

uint32_t SimMidi::input_open(uint32_t index, MidiInCallback callback, void* instance,
                             MidiHandle& out) {
  std::lock_guard lock(mutex_);
  PortId id = plugged_id(MidiDirection::input, index);
  if (!id) return kMidiErrBadDeviceId;
  const Port& port = ports_.at(id);
  // A set error comes before the in-use check, so it is returned even for a port that is held.
  if (port.open_error != kMidiOk) return port.open_error;
  // An input is one program's at a time.
  if (port.held_elsewhere || open_handles_unlocked(id) > 0) return kMidiErrAllocated;
  // Handles are not reused, so a closed one gives kMidiErrInvalidHandle instead of reaching a
  // later device.
  out = ++next_handle_;
  handles_[out] = Handle{id, MidiDirection::input, callback, instance, false};
  // Runs before input_open returns, with `out` already set. Data follows only after input_start.
  if (callback) callback(out, kMidiInOpen, instance, 0, 0);
  return kMidiOk;
}

// For callers that already hold mutex_, as input_open does.
int SimMidi::open_handles_unlocked(PortId port) const {
  int count = 0;
  for (const auto& [handle, h] : handles_) count += h.port == port ? 1 : 0;
  return count;
}

uint32_t SimMidi::input_start(MidiHandle handle) {
  std::lock_guard lock(mutex_);
  auto it = handles_.find(handle);
  if (it == handles_.end() || it->second.direction != MidiDirection::input) return kMidiErrInvalidHandle;
  // Only starting needs the device present; stop, reset and close still work after an unplug, so a
  // handle can be wound down.
  if (!ports_.at(it->second.port).plugged) return kMidiErrNoDevice;
  it->second.started = true;
  return kMidiOk;
}

uint32_t SimMidi::input_stop(MidiHandle handle) {
  std::lock_guard lock(mutex_);
  auto it = handles_.find(handle);
  if (it == handles_.end() || it->second.direction != MidiDirection::input) return kMidiErrInvalidHandle;
  it->second.started = false;
  return kMidiOk;
}

uint32_t SimMidi::input_reset(MidiHandle handle) {
  std::lock_guard lock(mutex_);
  auto it = handles_.find(handle);
  if (it == handles_.end() || it->second.direction != MidiDirection::input) return kMidiErrInvalidHandle;
  it->second.started = false;
  return kMidiOk;
}

uint32_t SimMidi::input_close(MidiHandle handle) {
  std::lock_guard lock(mutex_);
  auto it = handles_.find(handle);
  if (it == handles_.end() || it->second.direction != MidiDirection::input) return kMidiErrInvalidHandle;
  // Copied because erase destroys the entry. The close notice is the last callback, and the handle
  // is already out of the table by then.
  Handle h = it->second;
  handles_.erase(it);
  if (h.callback) h.callback(handle, kMidiInClose, h.instance, 0, 0);
  return kMidiOk;
}

uint32_t SimMidi::output_open(uint32_t index, MidiHandle& out) {
  std::lock_guard lock(mutex_);
  PortId id = plugged_id(MidiDirection::output, index);
  if (!id) return kMidiErrBadDeviceId;
  const Port& port = ports_.at(id);
  if (port.open_error != kMidiOk) return port.open_error;
  // Unlike an input, an output may have several handles open at once.
  if (port.held_elsewhere) return kMidiErrAllocated;
  out = ++next_handle_;
  handles_[out] = Handle{id, MidiDirection::output, nullptr, nullptr, true};
  return kMidiOk;
}

uint32_t SimMidi::output_short_message(MidiHandle handle, uint32_t packed) {
  std::lock_guard lock(mutex_);
  auto it = handles_.find(handle);
  if (it == handles_.end() || it->second.direction != MidiDirection::output) return kMidiErrInvalidHandle;
  Port& port = ports_.at(it->second.port);
  if (!port.plugged) return kMidiErrNoDevice;
  // A refused message is not recorded. An unplugged port reports kMidiErrNoDevice even when a
  // write error is set.
  if (port.write_error != kMidiOk) return port.write_error;
  port.written.push_back(packed);
  return kMidiOk;
}

uint32_t SimMidi::output_close(MidiHandle handle) {
  std::lock_guard lock(mutex_);
  auto it = handles_.find(handle);
  if (it == handles_.end() || it->second.direction != MidiDirection::output) return kMidiErrInvalidHandle;
  handles_.erase(it);
  return kMidiOk;
}

// The words the system has for its own error numbers, as the real back end gives them.
std::string SimMidi::error_text(uint32_t code) {
  // For example 0x10010 is system error 16. Codes up to and including kMidiErrSystem give an empty
  // text.
  auto number = midi_system_error_number(code);
  return number ? std::strerror(*number) : std::string();
}

std::optional<std::string> SimMidi::interface_instance_id(const std::string& interface_path) {
  std::lock_guard lock(mutex_);
  ++tree_calls_;
  for (const auto& [id, port] : ports_) {
    // The comparison is exact, letter case included; if plugged ports share a path, the first one
    // found answers.
    if (port.plugged && port.device.interface_path == interface_path) return port.device.instance_id;
  }
  return std::nullopt;
}

std::optional<DeviceNode> SimMidi::locate_node(const std::string& instance_id) {
  std::lock_guard lock(mutex_);
  ++tree_calls_;
  for (const auto& [id, port] : ports_) {
    if (port.plugged && port.device.instance_id == instance_id && !port.device.nodes.empty()) {
      // Places count from 1, so the first node of port 3 is 0x301.
      return (DeviceNode(id) << kNodeBits) | 1;
    }
  }
  return std::nullopt;
}

namespace {
struct NodeRef {
  uint64_t port;
  size_t index;
};
// Reverses the packing: 0x302 is port 3, index 1. Eight bits hold places 1 to 255, which limits
// the length of a chain.
NodeRef split_node(DeviceNode node) {
  return {node >> kNodeBits, size_t(node & ((1u << kNodeBits) - 1)) - 1};
}
}  // namespace

std::optional<std::string> SimMidi::node_device_id(DeviceNode node) {
  std::lock_guard lock(mutex_);
  ++tree_calls_;
  auto [port, index] = split_node(node);
  auto it = ports_.find(port);
  // `plugged` is not checked, here or in the next two methods, so a node number found before an
  // unplug still resolves.
  if (it == ports_.end() || index >= it->second.device.nodes.size()) return std::nullopt;
  return it->second.device.nodes[index].device_id;
}

std::optional<std::string> SimMidi::node_property(DeviceNode node, DeviceProperty property) {
  std::lock_guard lock(mutex_);
  ++tree_calls_;
  auto [port, index] = split_node(node);
  auto it = ports_.find(port);
  if (it == ports_.end() || index >= it->second.device.nodes.size()) return std::nullopt;
  const SimDeviceNode& n = it->second.device.nodes[index];
  return property == DeviceProperty::manufacturer ? n.manufacturer : n.product;
}

std::optional<DeviceNode> SimMidi::node_parent(DeviceNode node) {
  std::lock_guard lock(mutex_);
  ++tree_calls_;
  auto [port, index] = split_node(node);
  auto it = ports_.find(port);
  // `index` counts from 0, so the parent has index + 1 and its packed place is index + 2: 0x301
  // leads to 0x302. In a chain of three, 0x303 is the last and has no parent.
  if (it == ports_.end() || index + 1 >= it->second.device.nodes.size()) return std::nullopt;
  return (DeviceNode(port) << kNodeBits) | (index + 2);
}

}  // namespace vt::os
