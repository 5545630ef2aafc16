// MIDI devices and the device tree behind them, as the MIDI transport needs
// them: numbered input and output devices with their capabilities and device
// interface paths, inputs that call back per short message, outputs that take
// packed short messages, and the tree of device nodes (instance ids, device-id
// strings, manufacturer, bus-reported product, parents) that tells USB
// controllers apart. Results are numeric codes so the transport can map them
// to its own texts; texts are UTF-8 as the back end reports them. On Linux the
// devices are the ALSA sequencer's ports and the tree is written from sysfs
// in the shape of USB device ids (os/midi_alsa.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace vt::os {

enum class MidiDirection : uint8_t { input, output };

// Result codes of device calls.
inline constexpr uint32_t kMidiOk = 0;
inline constexpr uint32_t kMidiErrError = 1;
inline constexpr uint32_t kMidiErrBadDeviceId = 2;
inline constexpr uint32_t kMidiErrAllocated = 4;
inline constexpr uint32_t kMidiErrInvalidHandle = 5;
inline constexpr uint32_t kMidiErrNoDriver = 6;
inline constexpr uint32_t kMidiErrNoDevice = 68;
// Any other failure of the system carries its own error number (an errno on
// Linux) above this base, so the cause reaches the user; `error_text` says
// it in words.
inline constexpr uint32_t kMidiErrSystem = 0x10000;

inline constexpr uint32_t midi_system_error(int error_number) { return kMidiErrSystem + uint32_t(error_number); }
inline constexpr std::optional<int> midi_system_error_number(uint32_t code) {
  if (code <= kMidiErrSystem) return std::nullopt;
  return int(code - kMidiErrSystem);
}

// What an output device is.
inline constexpr uint16_t kMidiTechPort = 1;
inline constexpr uint16_t kMidiTechSynth = 2;
inline constexpr uint16_t kMidiTechMapper = 5;
inline constexpr uint16_t kMidiTechSoftwareSynth = 7;

// Messages an input callback receives.
inline constexpr uint32_t kMidiInOpen = 0x3C1;
inline constexpr uint32_t kMidiInClose = 0x3C2;
inline constexpr uint32_t kMidiInData = 0x3C3;
inline constexpr uint32_t kMidiInLongData = 0x3C4;
inline constexpr uint32_t kMidiInError = 0x3C5;
inline constexpr uint32_t kMidiInLongError = 0x3C6;
inline constexpr uint32_t kMidiInMoreData = 0x3CC;

// Length of the short message a status byte starts (the MIDI 1.0 lengths),
// or nothing for data bytes, system exclusive start and end, and the
// undefined 0xF4 and 0xF5. Back ends that see byte streams cut them by it.
inline std::optional<uint8_t> midi_short_message_length(uint8_t status) {
  if (status < 0x80) return std::nullopt;
  if (status <= 0xBF) return 3;
  if (status <= 0xDF) return 2;
  if (status <= 0xEF) return 3;
  if (status == 0xF1 || status == 0xF3) return 2;
  if (status == 0xF2) return 3;
  if (status == 0xF6 || status >= 0xF8) return 1;
  return std::nullopt;  // 0xF0, 0xF4, 0xF5, 0xF7
}

// A short message packed as the device calls carry it: the first byte in
// bits 0..7, the second in 8..15, the third in 16..23.
inline uint32_t midi_pack_short_message(std::span<const uint8_t> bytes) {
  uint32_t packed = 0;
  for (size_t i = 0; i < bytes.size() && i < 3; ++i) packed |= uint32_t(bytes[i]) << (8 * i);
  return packed;
}

struct MidiCaps {
  std::string name;             // port name, may be empty
  uint32_t driver_version = 0;  // major in bits 8..15, minor in bits 0..7
  uint16_t technology = kMidiTechPort;  // outputs only
};

// An open device; 0 is no handle.
using MidiHandle = uint64_t;

// Called on a thread of the back end's choosing for each input message.
// param1 packs a short message (status in bits 0..7, data in 8..15 and
// 16..23); param2 is the device's time stamp in milliseconds since start.
// It must not block: the back end may hold its own lock around the call.
using MidiInCallback = void (*)(MidiHandle handle, uint32_t message, void* instance,
                                uint32_t param1, uint32_t param2);

// One node of the device tree.
using DeviceNode = uint64_t;
enum class DeviceProperty : uint8_t { manufacturer, bus_reported_description };

class MidiSystem {
 public:
  virtual ~MidiSystem() = default;

  virtual uint32_t input_count() = 0;
  virtual uint32_t output_count() = 0;
  // Fills `out` for device `index` of that direction; a code, kMidiOk on success.
  virtual uint32_t caps(MidiDirection direction, uint32_t index, MidiCaps& out) = 0;
  // The device interface path of device `index`, when the driver gives one.
  virtual std::optional<std::string> interface_path(MidiDirection direction, uint32_t index) = 0;

  virtual uint32_t input_open(uint32_t index, MidiInCallback callback, void* instance,
                              MidiHandle& out) = 0;
  virtual uint32_t input_start(MidiHandle handle) = 0;
  virtual uint32_t input_stop(MidiHandle handle) = 0;
  virtual uint32_t input_reset(MidiHandle handle) = 0;
  // After a successful close no further callback runs for the handle.
  virtual uint32_t input_close(MidiHandle handle) = 0;

  virtual uint32_t output_open(uint32_t index, MidiHandle& out) = 0;
  virtual uint32_t output_short_message(MidiHandle handle, uint32_t packed) = 0;
  virtual uint32_t output_close(MidiHandle handle) = 0;

  // The back end's words for a failure code; empty when it has none.
  virtual std::string error_text(uint32_t code) = 0;

  // Device tree.
  virtual std::optional<std::string> interface_instance_id(const std::string& interface_path) = 0;
  virtual std::optional<DeviceNode> locate_node(const std::string& instance_id) = 0;
  virtual std::optional<std::string> node_device_id(DeviceNode node) = 0;
  virtual std::optional<std::string> node_property(DeviceNode node, DeviceProperty property) = 0;
  virtual std::optional<DeviceNode> node_parent(DeviceNode node) = 0;

  // Why the machine has no MIDI here (the table stands in for a sequencer
  // that does not open); none when its devices are the machine's or a test's.
  virtual std::optional<std::string> unavailable() const { return std::nullopt; }
};

// "sim" in this variable makes `system_midi` the simulated device table.
inline constexpr const char* kMidiBackendVariable = "VANTZ_MIDI";

// The machine's MIDI devices, one back end for the process (made on the first
// call, kept until exit): the ALSA sequencer when it opens, else, or when
// VANTZ_MIDI is "sim", a simulated table (os/midi_sim.h) that starts empty.
// A simulated table is named in the log once, with why when it stands in for
// the sequencer.
std::shared_ptr<MidiSystem> system_midi();

}  // namespace vt::os
