// Placeholder: these routes are not built yet. The file that implements
// proxy_api_request replaces this one.
#include "app/protocol/route_families.h"

namespace vt::app {

ProtocolResponse proxy_api_request(const AppHandle&, ProtocolRequest request) {
  return route_family_not_built(request);
}

}  // namespace vt::app
