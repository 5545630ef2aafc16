// The main web view's message handler, as far as it exists yet: the page's
// clock ping (`vantzMidiClock`, answered at once with the native time) and
// the paths of dropped files (`vantzPaths`). Deck, mixer, sampler and MIDI
// output messages come with their subsystems; until then they are ignored.
#pragma once

#include <memory>

#include "os/shell.h"

namespace vt::app {

struct DroppedPathStore;
struct MidiService;

void attach_web_message_handler(const std::shared_ptr<os::Window>& window, std::shared_ptr<DroppedPathStore> dropped,
                                std::shared_ptr<MidiService> midi);

}  // namespace vt::app
