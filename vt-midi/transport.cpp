/*
 * Turns open failures into display text and supplies the HID transport's open calls, which refuse
 * every port with the same message.
 */
#include "vt-midi/transport.h"

namespace vt::midi {

namespace {
constexpr const char* kHidNotSupported = "HID controllers are not supported yet";
}

std::string midi_open_error_text(const MidiOpenError& error) {
  return error.kind == MidiOpenError::Kind::InUse ? std::string(kInUseText) : error.text;
}

MidiOpenResult<MidiInputConnection> HidTransport::open_input(const MidiPortInfo&, uint32_t,
                                                             MidiEventSender events) {
  // Lets go of the sender at once, since no connection will keep it.
  events.reset();
  return MidiOpenError::other(kHidNotSupported);
}

MidiOpenResult<MidiOutputConnection> HidTransport::open_output(const MidiPortInfo&) {
  return MidiOpenError::other(kHidNotSupported);
}

}  // namespace vt::midi
