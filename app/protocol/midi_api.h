// The page's requests to the MIDI service under "/__desktop/midi/": the
// clock, the device list, diagnostics, delivery on and off, rescans and
// sending one short message. Only an unknown route is an error; a refused
// message is {"ok": false}.
#pragma once

#include <string_view>

#include "app/app_handle.h"
#include "app/protocol/request.h"

namespace vt::app {

// The path with every leading "/__desktop/midi" taken off.
std::string_view midi_sub_path(std::string_view path);

}  // namespace vt::app
