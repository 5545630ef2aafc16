// The page's "/api/" requests, forwarded to the web service in the signed-in
// user's name, with a few answers of our own, the offline answer (from the
// catalogue copies where there is one) and one retry after a refused,
// expired access token. GET requests under "/videos/" are forwarded the same
// way without a token.
//
// The router has already checked the request's origin and adds its own
// security headers to whatever these give back.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/http_headers.h"
#include "app/website_answer.h"

namespace vt::app {

struct WebLink;

// What the forwarding needs of a request of the URI scheme.
struct PageRequest {
  std::string method;
  std::string target;  // path with its query, as the page sent it
  HeaderMap headers;
  std::string body;

  std::string path() const;  // the target without its query; "/" when empty
};

struct PageAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  const std::string* header(std::string_view name) const;
};

// A JSON answer: the compact text, "application/json; charset=utf-8",
// "no-store".
PageAnswer json_page_answer(int status, const nlohmann::json& value);

inline constexpr size_t kRetryCopyLimit = size_t(4) << 20;  // 4 MiB

PageAnswer proxy_api_request(WebLink& link, PageRequest request);
PageAnswer forward_video_request(WebLink& link, const PageRequest& request);
PageAnswer forward_upstream_response(const WebLink& link, WebsiteAnswer answer);
PageAnswer offline_response(const std::string& detail);
// The JSON value, or null when the bytes are not one valid JSON text.
nlohmann::json parse_json_or_null(std::string_view bytes);

}  // namespace vt::app
