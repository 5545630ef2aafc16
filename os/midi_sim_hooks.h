// What a test standing in for the user's hands does to the simulated MIDI
// devices of a running program: plug a controller, unplug it, play bytes
// into one of its inputs and read back what the program wrote to one of its
// outputs. The headless shell serves these at "/.vantz-webview/midi/<action>"
// (POST, a JSON body), so page tests play a controller end to end.
//
//   plug     {"name", "input": bool, "output": bool, "usb"?: {"vid", "pid",
//            "interface"?, "serial"?, "manufacturer"?, "product"?}}
//            -> {"input": port or null, "output": port or null}
//   unplug   {"ports": [port, ...]} -> 204
//   deliver  {"port", "bytes": [1 to 3 bytes]} -> {"delivered": open handles reached}
//   written  {"port"} -> {"messages": [[bytes], ...]}, oldest first
#pragma once

#include <string>
#include <string_view>

#include "os/midi_sim.h"

namespace vt::os {

struct SimMidiHookAnswer {
  int status = 200;
  std::string content_type;
  std::string body;
};

SimMidiHookAnswer answer_sim_midi_hook(SimMidi& sim, std::string_view action, const std::string& body);

}  // namespace vt::os
