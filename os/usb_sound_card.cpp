/*
 * Identifies USB sound cards through sysfs and offers each as a two-level tree, the USB interface
 * with its device above it. interface_path turns a card number into a path text; instance_id takes
 * that text, builds the id and registers the node; locate then gives the handle that device_id,
 * property and parent work on. locate therefore finds only ids that instance_id has produced
 * before. The node list and the id map are shared under mutex_, while the sysfs attributes are
 * read anew on each call, outside the lock.
 */
#include "os/usb_sound_card.h"

#include <charconv>
#include <cstdio>
#include <fstream>

namespace vt::os {

namespace fs = std::filesystem;

namespace {

// A sysfs attribute without its line end; nothing when it cannot be read or is blank.
std::optional<std::string> attribute(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(4096, '\0');
  in.read(text.data(), std::streamsize(text.size()));
  // Cuts the buffer to the bytes that arrived; attributes are usually far shorter than 4096.
  text.resize(size_t(in.gcount()));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.pop_back();
  }
  if (text.empty()) return std::nullopt;
  return text;
}

// Reads hex digits without a prefix: "1d6b" gives 0x1D6B. Parsing stops at the first other
// character, so the end is compared to refuse trailing text. The limit keeps values within the
// digits the id patterns provide.
std::optional<unsigned> hex_attribute(const fs::path& file, unsigned max) {
  auto text = attribute(file);
  if (!text) return std::nullopt;
  unsigned value = 0;
  auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value, 16);
  if (error != std::errc() || end != text->data() + text->size() || value > max) return std::nullopt;
  return value;
}

// The vendor, product and serial belong to the device, the interface number to one of its
// interfaces. Only the serial may be missing.
struct UsbNumbers {
  unsigned vid = 0;
  unsigned pid = 0;
  unsigned interface_number = 0;
  std::optional<std::string> serial;
};

// A serial as one device-id segment: "\" would split it and "&" would mark
// it as a system-made text, so both become "_".
std::optional<std::string> serial_segment(const fs::path& device_dir) {
  auto serial = attribute(device_dir / "serial");
  if (!serial) return std::nullopt;
  // The end is already trimmed by attribute; this drops leading blanks, so " AB&1" becomes "AB_1".
  size_t start = serial->find_first_not_of(" \t");
  if (start == std::string::npos) return std::nullopt;
  std::string text = serial->substr(start);
  for (char& c : text) {
    if (c == '\\' || c == '&') c = '_';
  }
  return text;
}

// The numbers of the USB interface at `dir` and of its device, the parent directory.
std::optional<UsbNumbers> usb_numbers(const fs::path& dir) {
  // Only USB interface directories have this attribute, so a card on another bus ends here.
  auto interface_number = hex_attribute(dir / "bInterfaceNumber", 0xFF);
  if (!interface_number) return std::nullopt;
  // In sysfs the interface "1-2.4:1.0" lies inside its device's directory "1-2.4".
  fs::path device = dir.parent_path();
  auto vid = hex_attribute(device / "idVendor", 0xFFFF);
  auto pid = hex_attribute(device / "idProduct", 0xFFFF);
  if (!vid || !pid) return std::nullopt;
  return UsbNumbers{*vid, *pid, *interface_number, serial_segment(device)};
}

// Where the node sits on the bus, from its sysfs name ("1-2.4" for a device,
// "1-2.4:1.0" for an interface), with "&" between the parts as system-made
// instance texts have.
std::string location_text(const fs::path& dir) {
  // "1-2.4:1.0" becomes "1&2.4&1.0"; the dots stay.
  std::string name = dir.filename().string();
  for (char& c : name) {
    if (c == '-' || c == ':') c = '&';
  }
  return name;
}

// Patterns with two numbers leave c unused, which printf-style calls permit. The longest result
// here is 28 characters, well within the buffer.
std::string format(const char* pattern, unsigned a, unsigned b, unsigned c = 0) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, pattern, a, b, c);
  return buffer;
}

}  // namespace

UsbSoundCards::UsbSoundCards(fs::path sysfs_root) : root_(std::move(sysfs_root)) {}

std::optional<std::string> UsbSoundCards::interface_path(int card) const {
  if (card < 0) return std::nullopt;
  std::error_code error;
  // The class entry leads through links. They must be resolved, because the parent directory and
  // the bus position are later taken from the path's own text. With the error code, a missing card
  // gives nothing instead of an exception.
  fs::path dir = fs::canonical(root_ / "class" / "sound" / ("card" + std::to_string(card)) / "device", error);
  if (error) return std::nullopt;
  auto numbers = usb_numbers(dir);
  if (!numbers) return std::nullopt;
  // The "#" ends the directory part, and instance_id cuts there to get it back.
  std::string path = dir.string() + format("#vid_%04x&pid_%04x&mi_%02x", numbers->vid, numbers->pid,
                                           numbers->interface_number);
  if (numbers->serial) path += "#" + *numbers->serial;
  return path;
}

// An interface is named by its bus position even when the device has a serial. A device uses its
// serial if it has one and its position otherwise. An interface id looks like
// "USB\VID_1234&PID_00AB&MI_00\1&2.4&1.0".
std::optional<std::string> UsbSoundCards::node_id_of(const Node& node) const {
  if (node.interface) {
    auto numbers = usb_numbers(node.dir);
    if (!numbers) return std::nullopt;
    return format("USB\\VID_%04X&PID_%04X&MI_%02X\\", numbers->vid, numbers->pid, numbers->interface_number) +
           location_text(node.dir);
  }
  auto vid = hex_attribute(node.dir / "idVendor", 0xFFFF);
  auto pid = hex_attribute(node.dir / "idProduct", 0xFFFF);
  if (!vid || !pid) return std::nullopt;
  auto serial = serial_segment(node.dir);
  return format("USB\\VID_%04X&PID_%04X\\", *vid, *pid) + (serial ? *serial : location_text(node.dir));
}

// Call with mutex_ held, since this searches and may extend nodes_. A handle is the index plus
// one, which leaves 0 free for no node. Entries are not removed, so a handle keeps its meaning and
// a repeated request gets the same one.
DeviceNode UsbSoundCards::node_for(const fs::path& dir, bool interface) {
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (nodes_[i].dir == dir && nodes_[i].interface == interface) return DeviceNode(i + 1);
  }
  nodes_.push_back({dir, interface});
  return DeviceNode(nodes_.size());
}

// Takes the lock itself, so callers use it before locking. The node is returned as a copy, because
// the list may grow and move its entries once the lock is released.
std::optional<UsbSoundCards::Node> UsbSoundCards::find(DeviceNode node) const {
  std::lock_guard lock(mutex_);
  if (node == 0 || node > nodes_.size()) return std::nullopt;
  return nodes_[node - 1];
}

std::optional<std::string> UsbSoundCards::instance_id(const std::string& interface_path) {
  Node node{fs::path(interface_path.substr(0, interface_path.find('#'))), true};
  // The attributes are read again, so a card that has gone is not registered.
  auto id = node_id_of(node);
  if (!id) return std::nullopt;
  std::lock_guard lock(mutex_);
  by_instance_[*id] = node_for(node.dir, true);
  return id;
}

std::optional<DeviceNode> UsbSoundCards::locate(const std::string& instance_id) {
  std::lock_guard lock(mutex_);
  auto it = by_instance_.find(instance_id);
  if (it == by_instance_.end()) return std::nullopt;
  return it->second;
}

// The handle outlives the hardware: once the device's attributes are gone, this gives nothing.
std::optional<std::string> UsbSoundCards::device_id(DeviceNode node) {
  auto found = find(node);
  if (!found) return std::nullopt;
  return node_id_of(*found);
}

std::optional<std::string> UsbSoundCards::property(DeviceNode node, DeviceProperty property) {
  auto found = find(node);
  // The interface tells nothing of its own: the walk reads its device's strings.
  if (!found || found->interface) return std::nullopt;
  return attribute(found->dir / (property == DeviceProperty::manufacturer ? "manufacturer" : "product"));
}

std::optional<DeviceNode> UsbSoundCards::parent(DeviceNode node) {
  auto found = find(node);
  // The USB device is the top of the tree the walk needs.
  if (!found || !found->interface) return std::nullopt;
  std::lock_guard lock(mutex_);
  // The device node is created on the first request; both interfaces of one device lead to the
  // same handle.
  return node_for(found->dir.parent_path(), false);
}

}  // namespace vt::os
