// Placeholder: these routes are not built yet. The file that implements
// handle_midi_api replaces this one.
#include "app/protocol/route_families.h"

namespace vt::app {

ProtocolResponse handle_midi_api(const AppHandle&, ProtocolRequest request) {
  return route_family_not_built(request);
}

}  // namespace vt::app
