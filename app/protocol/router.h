// The one place a request of the program's URI scheme is given to the code
// that answers it: the route family is chosen by the path's beginning, in a
// fixed order, and everything that is not a route is an embedded file.
#pragma once

#include <string_view>

#include "app/app_handle.h"
#include "app/protocol/request.h"

namespace vt::app {

enum class RouteFamily {
  Api,       // "/api/"
  Library,   // "/__desktop/library/"
  Media,     // "/__desktop/media/"
  Audio,     // "/__desktop/audio/"
  Rec,       // "/__desktop/rec" and below
  Cloud,     // "/__desktop/cloud" and below
  Stems,     // "/__desktop/stems" and below
  Midi,      // "/__desktop/midi/"
  Desktop,   // any other "/__desktop/"
  Videos,    // GET "/videos/"
  Embedded,  // everything else
};

// Byte-wise, case-sensitive prefix rules; the first that matches decides.
RouteFamily choose_route_family(std::string_view path, std::string_view method);

// Answers one request; `path` is the request path (no query, not decoded).
// A body past its route's limit (app/protocol/body_limits.h) is answered 413.
ProtocolResponse route_request(const AppHandle& app, ProtocolRequest request, std::string_view path);

}  // namespace vt::app
