#include "app/placeholders.h"

namespace vt::app {

MusicChoice pick_music(std::optional<uintptr_t>, const std::string&) {
  MusicChoice choice;
  choice.kind = MusicChoice::Kind::failed;
  choice.error = "the Add music window is not built yet";
  return choice;
}

}  // namespace vt::app
