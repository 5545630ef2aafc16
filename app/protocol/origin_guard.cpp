/*
 * Wraps the router with a check before it and fixed headers after it. The path is worked out once
 * and serves the guard, the routing and the headers alike. A guarded path whose headers are
 * refused ends in a 403 before the router runs; other paths skip that check.
 */
#include "app/protocol/origin_guard.h"

#include <algorithm>
#include <string>

#include "app/desktop/navigation.h"
#include "app/protocol/answers.h"
#include "app/protocol/router.h"

namespace vt::app {

namespace {

bool is_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    // The unsigned cast makes a byte such as 0xC3 read as 195, so it is refused whether or not
    // char is signed.
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

// Passes when absent; refused when empty, not text or not one of `allowed`.
template <size_t N>
bool header_allowed(const HeaderList& headers, std::string_view name, const std::string_view (&allowed)[N]) {
  const std::string* value = headers.first(name);
  if (!value) return true;
  if (value->empty() || !is_text(*value)) return false;
  return std::find(std::begin(allowed), std::end(allowed), *value) != std::end(allowed);
}

}  // namespace

bool is_guarded_path(std::string_view path) {
  return path.starts_with("/api/") || path.starts_with("/__desktop/") || path.starts_with("/videos/");
}

bool comes_from_own_page(const ProtocolRequest& request) {
  static constexpr std::string_view kAllowedFetchSites[] = {"none", "same-origin"};
  // Both headers must pass: a request without Origin is still refused when sec-fetch-site says
  // "same-site" or "cross-site".
  return header_allowed(request.headers, "origin", kOwnPageOrigins) &&
         header_allowed(request.headers, "sec-fetch-site", kAllowedFetchSites);
}

ProtocolResponse handle_protocol_request(const AppHandle& app, ProtocolRequest request) {
  // A copy taken before the request is moved into the router, since the headers need it
  // afterwards.
  const std::string path = request.path();
  if (is_guarded_path(path) && !comes_from_own_page(request)) {
    return error_response(403, kForeignPageError);
  }
  ProtocolResponse response = route_request(app, std::move(request), path);
  add_security_headers(response, path);
  return response;
}

void add_security_headers(ProtocolResponse& response, std::string_view path) {
  response.headers.set("x-content-type-options", "nosniff");
  if (path.starts_with("/api/") || path.starts_with("/videos/")) {
    response.headers.set("content-security-policy", std::string(kSandboxPolicy));
  }
}

}  // namespace vt::app
