// The update routes: GET "/__desktop/update" and POST "/__desktop/update/"
// "check", "settings", "download" and "restart". The general desktop routes
// hand these over.
#pragma once

#include <optional>

#include "app/app_handle.h"
#include "app/protocol/request.h"

namespace vt::app {

// The answer when the request is one of these routes, else nothing.
std::optional<ProtocolResponse> handle_update_route(const AppHandle& app, const ProtocolRequest& request);

}  // namespace vt::app
