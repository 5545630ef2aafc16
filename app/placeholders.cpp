#include "app/placeholders.h"

namespace vt::app {

Status PlaceholderUpdateInstaller::verify(const StagedUpdate&, const std::vector<uint8_t>&) {
  return Error{"updates are not built yet"};
}

Status PlaceholderUpdateInstaller::install(const StagedUpdate&, const std::vector<uint8_t>&) {
  return Error{"updates are not built yet"};
}

}  // namespace vt::app
