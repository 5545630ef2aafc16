// The system MIDI transport: numbered input and output devices of the
// platform's MIDI layer, each with the USB identity found by walking the
// device tree from its interface path. Inputs stamp every short message with
// the MIDI clock in the driver's callback and send it into the service's
// event channel; outputs write packed short messages.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "os/midi.h"
#include "vt-midi/transport.h"

namespace vt::midi {

struct UsbIds {
  uint16_t vid = 0;
  uint16_t pid = 0;
  std::optional<uint8_t> interfaceNumber;
  bool operator==(const UsbIds&) const = default;
};

// "vid_XXXX", "pid_XXXX" and optionally "mi_XX" anywhere in the text, in any
// ASCII case; nothing unless both vendor and product parse.
std::optional<UsbIds> parse_usb_ids(std::string_view text);

// The n bytes after the first `marker`, read as an unsigned hexadecimal
// number (an optional leading "+"); only the first occurrence is tried.
std::optional<uint32_t> find_hex_after(std::string_view text, std::string_view marker, size_t n);

// Drops placeholder manufacturers ("(...)", "Microsoft", "Generic",
// "Standard ..."); keeps real makers' names as they are.
std::optional<std::string> clean_manufacturer(std::string_view text);

// The serial of a USB device id: the third of exactly three "\" segments,
// when the first is "usb", the second names no interface and the third is a
// real serial (no "&", which marks a system-made instance text).
std::optional<std::string> usb_serial_from_device_id(std::string_view device_id);

// Identities found so far, by exact interface path; only grows.
struct UsbIdentityCache {
  std::mutex mutex;
  std::unordered_map<std::string, UsbIdentity> entries;
};

// The identity of the device behind an interface path, computed once per
// path (the cache lock is held through the walk) and copied out.
UsbIdentity winmm_usb_identity(os::MidiSystem& system, UsbIdentityCache& cache,
                               const std::optional<std::string>& interface_path);

std::optional<std::string> winmm_interface_path(os::MidiSystem& system, MidiDirection direction,
                                                uint32_t index);

// "{major}.{minor}" of bits 8..15 and 0..7; nothing for 0.
std::optional<std::string> driver_version_text(uint32_t version);

// "ALSA MIDI error {n}", n the system's own error number when the code
// carries one (else the code), followed by " ({cause})" when there are words.
std::string midi_error_text(uint32_t code, std::string_view cause);

// 4: InUse; 2, 6, 68: Gone; anything else: Other(midi_error_text).
MidiOpenError open_error_from_code(uint32_t code, std::string_view cause = {});

// The first byte in bits 0..7, the second in 8..15, the third in 16..23.
uint32_t pack_short_message(std::span<const uint8_t> bytes);

// The input callback the platform layer calls on its own thread.
void winmm_midi_in_callback(os::MidiHandle handle, uint32_t message, void* instance, uint32_t param1,
                            uint32_t param2);

class WinmmTransport final : public MidiTransport {
 public:
  explicit WinmmTransport(std::shared_ptr<os::MidiSystem> system);

  std::string_view id() const override { return "midi"; }
  // Not where the machine's MIDI is missing (no sequencer).
  bool supported() const override;
  std::vector<MidiPortInfo> enumerate() override;
  MidiOpenResult<MidiInputConnection> open_input(const MidiPortInfo& info, uint32_t handle,
                                                 MidiEventSender events) override;
  MidiOpenResult<MidiOutputConnection> open_output(const MidiPortInfo& info) override;

 private:
  std::shared_ptr<os::MidiSystem> system_;
  UsbIdentityCache usb_identity_cache_;
};

}  // namespace vt::midi
