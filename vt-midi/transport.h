// What the MIDI service needs of a source of ports: list them, open an input
// whose messages flow into the service's event channel, open an output that
// takes short messages. The records that cross this line (port description,
// USB identity, open failure, the two open connections) live here too.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "os/midi.h"
#include "os/result.h"
#include "vt-midi/channel.h"
#include "vt-midi/event.h"

namespace vt::midi {

using MidiDirection = os::MidiDirection;
using MidiEventSender = Sender<MidiEvent>;

// Who a port's device is, as far as the device tree tells. Every field is
// optional; vendor and product are both present or both absent.
struct UsbIdentity {
  std::optional<std::string> interfacePath;
  std::optional<std::string> instanceId;
  std::optional<std::string> serial;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
  std::optional<uint16_t> usbVid;
  std::optional<uint16_t> usbPid;
  std::optional<uint8_t> interfaceNumber;
  bool operator==(const UsbIdentity&) const = default;
};

struct MidiPortInfo {
  std::string name;
  UsbIdentity identity;
  std::optional<std::string> driverVersion;
  std::string_view transport;  // the listing transport's static id
  uint32_t deviceIndex = 0;
  MidiDirection direction = MidiDirection::input;
  bool synth = false;  // outputs only: a synthesizer, mapper or software synth
};

struct MidiOpenError {
  enum class Kind : uint8_t { InUse, Gone, Other };
  Kind kind = Kind::Other;
  std::string text;  // Other only

  static MidiOpenError in_use() { return {Kind::InUse, {}}; }
  static MidiOpenError gone() { return {Kind::Gone, {}}; }
  static MidiOpenError other(std::string text) { return {Kind::Other, std::move(text)}; }
};

inline constexpr const char* kInUseText = "in use by another program";

// Display text of an InUse or Other failure (Gone is never shown).
std::string midi_open_error_text(const MidiOpenError& error);

// Closing twice does nothing; destroying an open connection closes it.
class MidiInputConnection {
 public:
  virtual ~MidiInputConnection() = default;
  virtual void close() = 0;
};

class MidiOutputConnection {
 public:
  virtual ~MidiOutputConnection() = default;
  virtual Status send(std::span<const uint8_t> bytes) = 0;
  virtual void close() = 0;
};

template <class Connection>
using MidiOpenResult = std::variant<std::unique_ptr<Connection>, MidiOpenError>;

class MidiTransport {
 public:
  virtual ~MidiTransport() = default;
  virtual std::string_view id() const = 0;
  virtual bool supported() const = 0;
  virtual std::vector<MidiPortInfo> enumerate() = 0;
  // The connection keeps `events` and sends the port's messages, tagged with
  // `handle`, through it.
  virtual MidiOpenResult<MidiInputConnection> open_input(const MidiPortInfo& info, uint32_t handle,
                                                         MidiEventSender events) = 0;
  virtual MidiOpenResult<MidiOutputConnection> open_output(const MidiPortInfo& info) = 0;
};

// Controllers that speak HID rather than MIDI: registered so the page can
// see the transport, but it finds nothing and opens nothing yet.
class HidTransport final : public MidiTransport {
 public:
  std::string_view id() const override { return "hid"; }
  bool supported() const override { return false; }
  std::vector<MidiPortInfo> enumerate() override { return {}; }
  MidiOpenResult<MidiInputConnection> open_input(const MidiPortInfo& info, uint32_t handle,
                                                 MidiEventSender events) override;
  MidiOpenResult<MidiOutputConnection> open_output(const MidiPortInfo& info) override;
};

}  // namespace vt::midi
