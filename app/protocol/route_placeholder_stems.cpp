// Placeholder: these routes are not built yet. The file that implements
// handle_stems_request replaces this one.
#include "app/protocol/route_families.h"

namespace vt::app {

ProtocolResponse handle_stems_request(const AppHandle&, ProtocolRequest request) {
  return route_family_not_built(request);
}

}  // namespace vt::app
