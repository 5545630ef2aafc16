// Simulated MIDI devices: a table of ports that tests (and a machine without
// a MIDI back end) drive by hand. Plug and unplug ports, let another program
// hold one, make opens or writes fail, deliver messages to an open input on
// the calling thread, and read what was written to an output. Device indices
// follow plug order within a direction and close up when a port is unplugged,
// as a system's numbered device list does; open handles stay bound to their
// port, so an unplugged port's handles go dead rather than moving.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <vector>

#include "os/midi.h"

namespace vt::os {

// One node of a simulated device's chain, from the node that exposes the
// MIDI interface up towards the root.
struct SimDeviceNode {
  std::string device_id;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
};

struct SimMidiPort {
  MidiDirection direction = MidiDirection::input;
  std::string name;
  uint32_t driver_version = 0;
  uint16_t technology = kMidiTechPort;
  std::optional<std::string> interface_path;
  std::optional<std::string> instance_id;  // of the first node; absent: no tree
  std::vector<SimDeviceNode> nodes;
};

// A USB MIDI port as a class-compliant controller shows it: a composite
// interface node (with "&MI_nn" when `interface_number` is given) under the
// USB device node, whose last id segment is the serial or, without one, a
// system-made instance text. `instance` makes paths of identical devices
// differ, as the system's do.
SimMidiPort sim_usb_midi_port(MidiDirection direction, std::string name, uint16_t vid, uint16_t pid,
                              std::optional<uint8_t> interface_number,
                              std::optional<std::string> serial, std::string manufacturer,
                              std::string product, int instance = 1);

class SimMidi final : public MidiSystem {
 public:
  using PortId = uint64_t;

  // Adds a port at the end of its direction's device list.
  PortId plug(SimMidiPort port);
  // Removes the port: later indices close up, its open handles go dead.
  void unplug(PortId port);
  // Another program holds the port: opens fail with kMidiErrAllocated.
  void set_held_elsewhere(PortId port, bool held);
  // Opens fail with this code (kMidiOk: they work again); a system error
  // (midi_system_error) reads as the system's own words.
  void set_open_error(PortId port, uint32_t code);
  // Writes to the port's open outputs fail with this code (kMidiOk: they work).
  void set_write_error(PortId port, uint32_t code);
  // Capabilities of the port cannot be read.
  void set_caps_error(PortId port, bool failing);
  // The table stands in for the machine's MIDI, which is not there for this reason.
  void set_unavailable(std::string why);
  std::optional<std::string> unavailable() const override;

  // Delivers one packed short message to every open, started handle of the
  // input, on the calling thread. Returns how many handles received it.
  int deliver(PortId port, std::span<const uint8_t> bytes, uint32_t driver_ms = 0);
  // Delivers any callback message as the driver would.
  int deliver_raw(PortId port, uint32_t message, uint32_t param1, uint32_t param2);

  // Packed values written to the port, in order, over all its handles.
  std::vector<uint32_t> written(PortId port) const;
  // Open handles of the port.
  int open_handles(PortId port) const;
  // Device-tree calls made so far (to see a cache at work).
  uint64_t tree_calls() const;

  uint32_t input_count() override;
  uint32_t output_count() override;
  uint32_t caps(MidiDirection direction, uint32_t index, MidiCaps& out) override;
  std::optional<std::string> interface_path(MidiDirection direction, uint32_t index) override;
  uint32_t input_open(uint32_t index, MidiInCallback callback, void* instance,
                      MidiHandle& out) override;
  uint32_t input_start(MidiHandle handle) override;
  uint32_t input_stop(MidiHandle handle) override;
  uint32_t input_reset(MidiHandle handle) override;
  uint32_t input_close(MidiHandle handle) override;
  uint32_t output_open(uint32_t index, MidiHandle& out) override;
  uint32_t output_short_message(MidiHandle handle, uint32_t packed) override;
  uint32_t output_close(MidiHandle handle) override;
  std::string error_text(uint32_t code) override;
  std::optional<std::string> interface_instance_id(const std::string& interface_path) override;
  std::optional<DeviceNode> locate_node(const std::string& instance_id) override;
  std::optional<std::string> node_device_id(DeviceNode node) override;
  std::optional<std::string> node_property(DeviceNode node, DeviceProperty property) override;
  std::optional<DeviceNode> node_parent(DeviceNode node) override;

 private:
  struct Port {
    SimMidiPort device;
    bool plugged = true;
    bool held_elsewhere = false;
    bool caps_error = false;
    uint32_t open_error = kMidiOk;
    uint32_t write_error = kMidiOk;
    std::vector<uint32_t> written;
  };
  struct Handle {
    PortId port = 0;
    MidiDirection direction = MidiDirection::input;
    MidiInCallback callback = nullptr;
    void* instance = nullptr;
    bool started = false;
  };

  const Port* find_plugged(MidiDirection direction, uint32_t index) const;
  PortId plugged_id(MidiDirection direction, uint32_t index) const;
  int deliver_locked(PortId port, uint32_t message, uint32_t param1, uint32_t param2);
  int open_handles_unlocked(PortId port) const;

  // Callbacks run under this lock, so a close waits for a running delivery.
  mutable std::recursive_mutex mutex_;
  std::optional<std::string> unavailable_;
  std::map<PortId, Port> ports_;  // plug order is id order
  std::map<MidiHandle, Handle> handles_;
  PortId next_port_ = 0;
  MidiHandle next_handle_ = 0;
  uint64_t tree_calls_ = 0;
};

}  // namespace vt::os
