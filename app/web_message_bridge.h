// The main web view's message handler, as far as it exists yet: the page's
// clock ping (`vantzMidiClock`, answered at once with the native time) and
// the page's MIDI output (`vantzMidiOut`, queued for the MIDI output thread)
// and the paths of dropped files (`vantzPaths`). Deck, mixer and sampler
// messages come with their subsystems; until then they are ignored.
#pragma once

#include <memory>

#include "os/shell.h"
#include "vt-midi/service.h"

namespace vt::app {

struct DroppedPathStore;

void attach_web_message_handler(const std::shared_ptr<os::Window>& window, std::shared_ptr<DroppedPathStore> dropped,
                                std::shared_ptr<midi::MidiService> midi);

}  // namespace vt::app
