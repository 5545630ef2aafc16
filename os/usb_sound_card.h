// Who a sound card is on USB, read from sysfs and written in the shape of the
// device tree os/midi.h describes, so the MIDI transport's walk works as it
// does on Windows: a card's "device" is the USB interface the sound driver
// bound (its node id "USB\VID_xxxx&PID_xxxx&MI_xx\<location>"), whose parent
// directory is the USB device ("USB\VID_xxxx&PID_xxxx\<serial>", or the
// location, which holds "&", when it has no serial). Manufacturer and product
// are the USB device's own strings.
//
// The interface path is the interface's sysfs path followed by the numbers
// and serial of the device in it: sysfs names only the socket, and the
// transport keeps an identity per path for good, so another controller in
// the same socket must give another path.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "os/midi.h"

namespace vt::os {

class UsbSoundCards {
 public:
  explicit UsbSoundCards(std::filesystem::path sysfs_root);

  // Nothing for a card that is not a USB interface (a PCI card, no card).
  std::optional<std::string> interface_path(int card) const;

  // The device tree calls of os/midi.h.
  std::optional<std::string> instance_id(const std::string& interface_path);
  std::optional<DeviceNode> locate(const std::string& instance_id);
  std::optional<std::string> device_id(DeviceNode node);
  std::optional<std::string> property(DeviceNode node, DeviceProperty property);
  std::optional<DeviceNode> parent(DeviceNode node);

 private:
  struct Node {
    std::filesystem::path dir;
    bool interface = false;
  };

  std::optional<std::string> node_id_of(const Node& node) const;
  DeviceNode node_for(const std::filesystem::path& dir, bool interface);
  std::optional<Node> find(DeviceNode node) const;

  std::filesystem::path root_;
  mutable std::mutex mutex_;
  std::vector<Node> nodes_;  // a node is its place here + 1
  std::map<std::string, DeviceNode> by_instance_;
};

}  // namespace vt::os
