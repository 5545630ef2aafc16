// Every request task runs handle_protocol_request: requests for the native
// routes ("/api/", "/__desktop/", "/videos/") must come from the program's own
// pages, and every answer of the router gets the security headers. The
// native routes read and write the user's files and speak for the signed-in
// user, so a page loaded from anywhere else must never reach them.
#pragma once

#include <string_view>

#include "app/app_handle.h"
#include "app/protocol/request.h"

namespace vt::app {

inline constexpr std::string_view kForeignPageError = "Only Vantz Tolve DJ's own pages can call this.";
inline constexpr std::string_view kSandboxPolicy = "sandbox; default-src 'none'";

// "/api/", "/__desktop/" or "/videos/" (bytes, case-sensitive).
bool is_guarded_path(std::string_view path);

// Whether the request's Origin and sec-fetch-site headers (first values,
// when present) are the program's own. Absent headers pass; an empty value
// or one that is not text is refused.
bool comes_from_own_page(const ProtocolRequest& request);

// Step after routing: x-content-type-options "nosniff" replacing any value,
// and under "/api/" and "/videos/" the sandbox policy replacing any policy.
void add_security_headers(ProtocolResponse& response, std::string_view path);

// The answer to one request: 403 for a refused one, else the router's answer
// with x-content-type-options "nosniff" and, under "/api/" and "/videos/",
// the sandbox policy.
ProtocolResponse handle_protocol_request(const AppHandle& app, ProtocolRequest request);

}  // namespace vt::app
