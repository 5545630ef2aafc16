// Placeholder for one audio output as the device listing will describe it:
// only what the engine core reads today (its id and display name). The device
// listing replaces this record with its full one, keeping these members.
#pragma once

#include <string>

namespace vt::audio {

struct OutputDevice {
  std::string id;
  std::string name;
};

}  // namespace vt::audio
