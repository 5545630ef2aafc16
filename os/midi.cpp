/*
 * Makes the process's MIDI back end once and gives every caller a shared pointer to that one
 * object; a sequencer that fails to open turns into an empty simulated table carrying the error
 * text, so callers have no null to handle.
 */
#include "os/midi.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "os/midi_alsa.h"
#include "os/midi_sim.h"

namespace vt::os {

namespace {

std::shared_ptr<MidiSystem> make_system_midi() {
  const char* choice = std::getenv(kMidiBackendVariable);
  // The match is exact and case-sensitive: unset, empty or "SIM" goes on to the sequencer.
  if (choice && std::string_view(choice) == "sim") {
    std::fprintf(stderr, "midi: simulated devices (%s=sim)\n", kMidiBackendVariable);
    return std::make_shared<SimMidi>();
  }
  auto sequencer = open_alsa_sequencer();
  if (!sequencer) {
    std::fprintf(stderr, "midi: no controllers: %s\n", sequencer.error_text().c_str());
    auto none = std::make_shared<SimMidi>();
    none->set_unavailable(sequencer.error_text());
    return none;
  }
  return std::make_shared<AlsaMidi>(std::move(*sequencer));
}

}  // namespace

std::shared_ptr<MidiSystem> system_midi() {
  // Never destroyed: the transport and its reader live until the process ends.
  static auto* system = new std::shared_ptr<MidiSystem>(make_system_midi());
  return *system;
}

}  // namespace vt::os
