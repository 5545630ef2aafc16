#include "app/placeholders.h"

namespace vt::app {

Status PlaceholderUpdateInstaller::verify(const StagedUpdate&, const std::vector<uint8_t>&) {
  return Error{"updates are not built yet"};
}

Status PlaceholderUpdateInstaller::install(const StagedUpdate&, const std::vector<uint8_t>&) {
  return Error{"updates are not built yet"};
}

MusicChoice pick_music(std::optional<uintptr_t>, const std::string&) {
  MusicChoice choice;
  choice.kind = MusicChoice::Kind::failed;
  choice.error = "the Add music window is not built yet";
  return choice;
}

}  // namespace vt::app
