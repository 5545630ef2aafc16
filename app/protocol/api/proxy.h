// The page's "/api/" requests, forwarded to the web service in the signed-in
// user's name, with a few answers of our own, the offline answer (from the
// catalogue copies where there is one) and one retry after a refused,
// expired access token. GET requests under "/videos/" are forwarded the same
// way without a token. A request that cannot be sent on as it stands (see
// `unforwardable_request`) is answered 400 with the reason; the online state
// is not touched.
//
// The router has already checked the request's origin and adds its own
// security headers to whatever these give back.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "app/protocol/request.h"
#include "app/account/website_answer.h"

namespace vt::app {

struct WebLink;

inline constexpr size_t kRetryCopyLimit = size_t(4) << 20;  // 4 MiB

// The router's entry points (declared in route_families.h) reach the link
// through `AppState`; these are the same operations on a link.
ProtocolResponse proxy_api_request(WebLink& link, ProtocolRequest request);
ProtocolResponse forward_video_request(WebLink& link, const ProtocolRequest& request);
ProtocolResponse forward_upstream_response(const WebLink& link, WebsiteAnswer answer);
ProtocolResponse offline_response(const std::string& detail);
// The JSON value, or null when the bytes are not one valid JSON text (or
// nest deeper than the JSON reader's limit).
nlohmann::json parse_json_or_null(std::string_view bytes);

}  // namespace vt::app
