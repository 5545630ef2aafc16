/*
 * Lists a MIDI system's ports, works out which USB device each belongs to, and opens them for
 * input or output. Enumerating reads a port's capabilities, then looks its interface path up in a
 * cache guarded by a mutex; on a miss it walks up the device tree. Incoming messages reach the
 * callback on the platform's thread, which builds an event and sends it through the context
 * created at opening. That context must outlive the driver's use of it, so it is given up rather
 * than freed when closing fails.
 */
#include "vt-midi/winmm.h"

#include <charconv>
#include <cstdio>

#include "vt-midi/clock.h"
#include "vt-midi/unicode_text.h"

namespace vt::midi {

namespace {

// Changes A to Z only, whatever the locale; other bytes, UTF-8 included, pass through, so offsets
// stay the same.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

// A text from the platform: cleaned, and absent when nothing is left.
std::optional<std::string> present_text(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  std::string text = clean_device_text(*raw);
  if (text.empty()) return std::nullopt;
  return text;
}

// Bounds the climb through parents, so a long or circular chain still ends.
constexpr int kMaxTreeNodes = 8;

// What the callback needs for one open input. The driver is given its raw address, so it stays in
// one place on the heap from open to close.
struct MidiInputContext {
  MidiEventSender events;
  uint32_t handle = 0;
};

class WinmmInput final : public MidiInputConnection {
 public:
  WinmmInput(std::shared_ptr<os::MidiSystem> system, os::MidiHandle handle,
             std::unique_ptr<MidiInputContext> context)
      : system_(std::move(system)), handle_(handle), context_(std::move(context)) {}
  ~WinmmInput() override { close(); }

  // Stops and resets before closing. Setting the handle to 0 makes a second call, such as the
  // destructor's after an explicit close, do nothing.
  void close() override {
    if (!handle_) return;
    system_->input_stop(handle_);
    system_->input_reset(handle_);
    if (system_->input_close(handle_) != os::kMidiOk) {
      // The driver may still call back with the context: it must outlive us.
      (void)context_.release();
    }
    context_.reset();
    handle_ = 0;
  }

 private:
  std::shared_ptr<os::MidiSystem> system_;
  os::MidiHandle handle_;
  std::unique_ptr<MidiInputContext> context_;
};

class WinmmOutput final : public MidiOutputConnection {
 public:
  WinmmOutput(std::shared_ptr<os::MidiSystem> system, os::MidiHandle handle)
      : system_(std::move(system)), handle_(handle) {}
  ~WinmmOutput() override { close(); }

  Status send(std::span<const uint8_t> bytes) override {
    if (!is_short_message(bytes)) return make_error("not a short MIDI message");
    // After close() the handle is 0, and a send reports an invalid handle without trying to write.
    uint32_t code = handle_ ? system_->output_short_message(handle_, pack_short_message(bytes))
                            : os::kMidiErrInvalidHandle;
    if (code != os::kMidiOk) return make_error(midi_error_text(code, system_->error_text(code)));
    return {};
  }

  void close() override {
    if (!handle_) return;
    system_->output_close(handle_);
    handle_ = 0;
  }

 private:
  std::shared_ptr<os::MidiSystem> system_;
  os::MidiHandle handle_;
};

}  // namespace

// Reads a hex field of fixed width n after the first occurrence of marker; later ones are not
// tried. The match is case-sensitive, so parse_usb_ids lowers the text first.
std::optional<uint32_t> find_hex_after(std::string_view text, std::string_view marker, size_t n) {
  size_t at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  size_t start = at + marker.size();
  if (start + n > text.size()) return std::nullopt;
  std::string_view digits = text.substr(start, n);
  // from_chars takes no plus sign, so one is removed here: +123 reads as 0x123.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint32_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  // Every character must be a digit: 12g4 stops at the g and is refused, not read as 0x12.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<UsbIds> parse_usb_ids(std::string_view text) {
  std::string lower = ascii_lower(text);
  auto vid = find_hex_after(lower, "vid_", 4);
  if (!vid) return std::nullopt;
  auto pid = find_hex_after(lower, "pid_", 4);
  if (!pid) return std::nullopt;
  // Four hex digits fit 16 bits and two fit 8, so the casts lose nothing.
  UsbIds ids{uint16_t(*vid), uint16_t(*pid), std::nullopt};
  if (auto mi = find_hex_after(lower, "mi_", 2)) ids.interfaceNumber = uint8_t(*mi);
  return ids;
}

// Comparisons use the lowered text, while the result keeps the original letters.
std::optional<std::string> clean_manufacturer(std::string_view text) {
  std::string_view trimmed = trim_unicode_space(text);
  if (trimmed.empty() || trimmed.front() == '(') return std::nullopt;
  std::string lower = ascii_lower(trimmed);
  if (lower == "microsoft" || lower == "microsoft corporation" || lower == "generic") return std::nullopt;
  if (lower.starts_with("standard ")) return std::nullopt;
  return std::string(trimmed);
}

// Expects exactly two backslashes, with the serial after the second: USB\VID_1234&PID_5678\ABC123
// gives ABC123.
std::optional<std::string> usb_serial_from_device_id(std::string_view device_id) {
  size_t first = device_id.find('\\');
  if (first == std::string_view::npos) return std::nullopt;
  size_t second = device_id.find('\\', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  if (device_id.find('\\', second + 1) != std::string_view::npos) return std::nullopt;
  std::string_view bus = device_id.substr(0, first);
  std::string_view hardware = device_id.substr(first + 1, second - first - 1);
  std::string_view tail = device_id.substr(second + 1);
  if (ascii_lower(bus) != "usb") return std::nullopt;
  // An interface of a composite device, or a tail with an ampersand such as 6&2f3a9c1&0&1, does
  // not give a serial.
  if (ascii_lower(hardware).find("&mi_") != std::string::npos) return std::nullopt;
  if (tail.empty() || tail.find('&') != std::string_view::npos) return std::nullopt;
  return std::string(tail);
}

// Starts with the ids in the path, then lets the device tree refine them. Manufacturer and product
// are read first from the node the instance id leads to; USB nodes met on the walk fill them only
// if still absent, while their vendor and product ids replace earlier ones. Without a node the
// result holds what the path gave.
UsbIdentity winmm_usb_identity(os::MidiSystem& system, UsbIdentityCache& cache,
                               const std::optional<std::string>& interface_path) {
  if (!interface_path) return {};
  // Held through the tree walk as well, so two callers with the same new path do not both walk it.
  std::lock_guard lock(cache.mutex);
  if (auto hit = cache.entries.find(*interface_path); hit != cache.entries.end()) return hit->second;

  UsbIdentity id;
  id.interfacePath = interface_path;
  if (auto ids = parse_usb_ids(*interface_path)) {
    id.usbVid = ids->vid;
    id.usbPid = ids->pid;
    id.interfaceNumber = ids->interfaceNumber;
  }
  id.instanceId = present_text(system.interface_instance_id(*interface_path));
  std::optional<os::DeviceNode> node;
  if (id.instanceId) node = system.locate_node(*id.instanceId);
  if (node) {
    if (auto m = present_text(system.node_property(*node, os::DeviceProperty::manufacturer))) {
      id.manufacturer = clean_manufacturer(*m);
    }
    id.product = present_text(system.node_property(*node, os::DeviceProperty::bus_reported_description));
    // From an interface node such as USB\VID_0A4B&PID_1234&MI_02\x the walk goes on to the parent;
    // an id like USB\VID_0A4B&PID_1234\SER9876 then gives the serial and ends it.
    for (int visited = 0; visited < kMaxTreeNodes; ++visited) {
      auto raw_device_id = system.node_device_id(*node);
      if (!raw_device_id) break;
      std::string device_id = clean_device_text(*raw_device_id);
      std::string upper = device_id;
      for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
      }
      if (!device_id.empty() && upper.starts_with("USB\\")) {
        if (auto ids = parse_usb_ids(device_id)) {
          id.usbVid = ids->vid;
          id.usbPid = ids->pid;
          // The whole device's id has no interface number, so the one found earlier is kept.
          if (ids->interfaceNumber) id.interfaceNumber = ids->interfaceNumber;
        }
        if (!id.product) {
          id.product = present_text(system.node_property(*node, os::DeviceProperty::bus_reported_description));
        }
        if (!id.manufacturer) {
          if (auto m = present_text(system.node_property(*node, os::DeviceProperty::manufacturer))) {
            id.manufacturer = clean_manufacturer(*m);
          }
        }
        if (auto serial = usb_serial_from_device_id(device_id)) id.serial = serial;
        if (upper.find("&MI_") == std::string::npos) break;  // the whole USB device
      }
      node = system.node_parent(*node);
      if (!node) break;
    }
  }
  cache.entries.emplace(*interface_path, id);
  return id;
}

std::optional<std::string> winmm_interface_path(os::MidiSystem& system, MidiDirection direction,
                                                uint32_t index) {
  return present_text(system.interface_path(direction, index));
}

// Bits 8 to 15 are the major number and bits 0 to 7 the minor: 0x0A00 gives 10.0. Zero gives no
// text.
std::optional<std::string> driver_version_text(uint32_t version) {
  if (version == 0) return std::nullopt;
  return std::to_string((version >> 8) & 0xFF) + "." + std::to_string(version & 0xFF);
}

// Shows the system's own error number where the code yields one, else the code itself.
std::string midi_error_text(uint32_t code, std::string_view cause) {
  auto number = os::midi_system_error_number(code);
  std::string text = "ALSA MIDI error " + std::to_string(number ? uint32_t(*number) : code);
  if (!cause.empty()) text += " (" + std::string(cause) + ")";
  return text;
}

// In-use and gone failures drop the cause; only the default case puts it in the text.
MidiOpenError open_error_from_code(uint32_t code, std::string_view cause) {
  switch (code) {
    case os::kMidiErrAllocated:
      return MidiOpenError::in_use();
    case os::kMidiErrBadDeviceId:
    case os::kMidiErrNoDriver:
    case os::kMidiErrNoDevice:
      return MidiOpenError::gone();
    default:
      return MidiOpenError::other(midi_error_text(code, cause));
  }
}

uint32_t pack_short_message(std::span<const uint8_t> bytes) { return os::midi_pack_short_message(bytes); }

// Runs on the platform's thread: one clock read, one table lookup and one
// send; no lock of the service, no blocking, no formatting.
void winmm_midi_in_callback(os::MidiHandle, uint32_t message, void* instance, uint32_t param1,
                            uint32_t param2) {
  // Read before any check, so that the stamp stays close to the arrival.
  int64_t t = midi_now_us();
  if ((message != os::kMidiInData && message != os::kMidiInMoreData) || !instance) return;
  const auto* context = static_cast<const MidiInputContext*>(instance);
  // param1 holds the message with its status lowest: 0x643C90 is 90 3C 64.
  uint8_t status = uint8_t(param1 & 0xFF);
  auto length = short_message_length(status);
  if (!length) return;  // running status and system exclusive are not supported
  MidiEvent event;
  event.driverMs = param2;
  event.tUs = t;
  event.handle = context->handle;
  event.len = *length;
  event.data[0] = status;
  if (event.len >= 2) event.data[1] = uint8_t((param1 >> 8) & 0x7F);
  if (event.len >= 3) event.data[2] = uint8_t((param1 >> 16) & 0x7F);
  (void)context->events.send(event);  // a gone receiver drops the event
}

WinmmTransport::WinmmTransport(std::shared_ptr<os::MidiSystem> system) : system_(std::move(system)) {}

bool WinmmTransport::supported() const { return !system_->unavailable(); }

std::vector<MidiPortInfo> WinmmTransport::enumerate() {
  std::vector<MidiPortInfo> ports;
  for (MidiDirection direction : {MidiDirection::input, MidiDirection::output}) {
    uint32_t count = direction == MidiDirection::input ? system_->input_count() : system_->output_count();
    for (uint32_t i = 0; i < count; ++i) {
      os::MidiCaps caps;
      // A port that cannot be read is skipped, and deviceIndex keeps the system's numbering with
      // the gap in it.
      if (system_->caps(direction, i, caps) != os::kMidiOk) continue;
      MidiPortInfo info;
      info.name = clean_device_text(caps.name);
      info.identity = winmm_usb_identity(*system_, usb_identity_cache_,
                                         winmm_interface_path(*system_, direction, i));
      info.driverVersion = driver_version_text(caps.driver_version);
      info.transport = id();
      info.deviceIndex = i;
      info.direction = direction;
      info.synth = direction == MidiDirection::output && caps.technology != os::kMidiTechPort;
      ports.push_back(std::move(info));
    }
  }
  return ports;
}

// The context is created first because callbacks may use it as soon as input starts. On success it
// moves into the connection, which leaves its address unchanged; if the open fails it is freed on
// return.
MidiOpenResult<MidiInputConnection> WinmmTransport::open_input(const MidiPortInfo& info, uint32_t handle,
                                                               MidiEventSender events) {
  auto context = std::make_unique<MidiInputContext>(MidiInputContext{std::move(events), handle});
  os::MidiHandle h = 0;
  uint32_t code = system_->input_open(info.deviceIndex, &winmm_midi_in_callback, context.get(), h);
  if (code != os::kMidiOk) return open_error_from_code(code, system_->error_text(code));
  code = system_->input_start(h);
  if (code == os::kMidiOk) return std::make_unique<WinmmInput>(system_, h, std::move(context));
  // The close result is only compared, so code still holds the start's failure for the caller.
  if (system_->input_close(h) != os::kMidiOk) (void)context.release();  // the driver may still call back
  return open_error_from_code(code, system_->error_text(code));
}

// Passes no callback, so unlike an input it needs no context to keep alive.
MidiOpenResult<MidiOutputConnection> WinmmTransport::open_output(const MidiPortInfo& info) {
  os::MidiHandle h = 0;
  uint32_t code = system_->output_open(info.deviceIndex, h);
  if (code != os::kMidiOk) return open_error_from_code(code, system_->error_text(code));
  return std::make_unique<WinmmOutput>(system_, h);
}

}  // namespace vt::midi
