// Placeholder: these routes are not built yet, except the account and
// online-state routes it hands over. The file that implements
// handle_desktop_api replaces this one (and keeps handing those over).
#include "app/protocol/account_routes.h"
#include "app/protocol/route_families.h"

namespace vt::app {

ProtocolResponse handle_desktop_api(const AppHandle& app, ProtocolRequest request) {
  if (auto answer = handle_account_route(app, request)) return std::move(*answer);
  return route_family_not_built(request);
}

}  // namespace vt::app
