// The second screen's routes: GET "/__desktop/screen", POST
// "/__desktop/screen/open", "config" and "close". Each answers the second
// screen's status; an opening that fails answers 409 {"error": text}.
#pragma once

#include <optional>

#include "app/app_handle.h"
#include "app/protocol/request.h"

namespace vt::app {

// The answer when the request is one of these routes, else nothing.
std::optional<ProtocolResponse> handle_screen_route(const AppHandle& app, const ProtocolRequest& request);

}  // namespace vt::app
