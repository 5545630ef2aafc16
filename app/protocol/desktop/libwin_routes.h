// The library window's routes: GET "/__desktop/libwin" and
// "/__desktop/libwin/log", POST "/__desktop/libwin/prepare", "show",
// "focus", "state", "close" and "trace". Each answers 200, also when its
// work fails (null, {"ok": true} or {"lines": []} in place of its answer).
#pragma once

#include <optional>

#include "app/app_handle.h"
#include "app/protocol/request.h"

namespace vt::app {

// The answer when the request is one of these routes, else nothing.
std::optional<ProtocolResponse> handle_libwin_route(const AppHandle& app, const ProtocolRequest& request);

}  // namespace vt::app
