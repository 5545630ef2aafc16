/*
 * Answers the page's API requests by sending them to the website and turning each outcome into a
 * response for the web view. `proxy_api_request` first settles what it can locally, then gets an
 * access token, makes the call and, if the token is refused, tries once more with a fresh one.
 * `forward_video_request` makes the same call with no token and no retry. Website answers pass
 * through `forward_upstream_response`, which copies a fixed set of headers; failures become
 * offline or bad-upstream answers. The `WebLink` holds the shared state, and the overloads at the
 * end find it through the `AppHandle`.
 */
#include "app/protocol/api/proxy.h"

#include "app/http/http_headers.h"
#include "app/protocol/answers.h"
#include "app/protocol/api/catalogue_copy.h"
#include "app/protocol/route_families.h"
#include "app/state.h"
#include "app/account/website.h"
#include "os/strict_json.h"

namespace vt::app {

// The fixed `code` tells this 503 apart from the other 503 answers here, such as
// `desktop_workspace_local`, whatever `detail` says.
ProtocolResponse offline_response(const std::string& detail) {
  nlohmann::json body = nlohmann::json::object();
  body["error"] = "You're offline. This needs an internet connection.";
  body["code"] = "desktop_offline";
  body["detail"] = detail;
  return json_response(503, body);
}

nlohmann::json parse_json_or_null(std::string_view bytes) { return os::parse_json_or_null(bytes); }

namespace {

// Used when the website did answer but the answer cannot be passed on: a bad answer, a status out
// of range or a kept header that is not one line.
ProtocolResponse bad_upstream() {
  nlohmann::json body = nlohmann::json::object();
  body["error"] = "Bad upstream response";
  return json_response(502, body);
}

ProtocolResponse local_error(int status, const char* error, const char* code) {
  nlohmann::json body = nlohmann::json::object();
  body["error"] = error;
  body["code"] = code;
  return json_response(status, body);
}

// A header value we may hand to the web view: no control character but tab,
// and no byte the view would refuse (it must stay one header line).
bool is_header_value(std::string_view v) { return !has_control_character(v); }

// `bad_answer` is tested first, so it wins over the kind. Only an `Offline` error goes through
// `offline_api_answer`; the other kinds get the plain 503 with their text.
ProtocolResponse answer_for_error(const WebsiteError& error, WebLink& link, std::string_view method,
                            std::string_view path) {
  if (error.bad_answer) return bad_upstream();
  if (error.kind == WebsiteError::Offline)
    return offline_api_answer(link, method, path, error.text);
  return offline_response(error.text);
}

}  // namespace

ProtocolResponse forward_upstream_response(const WebLink& link, WebsiteAnswer answer) {
  // An HTTP status has three digits, so 99 or 1000 ends as a 502.
  if (answer.status < 100 || answer.status > 999) return bad_upstream();
  ProtocolResponse out;
  out.status = answer.status;
  static constexpr const char* kKept[] = {
      "content-type", "content-disposition", "content-range", "accept-ranges",     "cache-control",
      "etag",         "last-modified",       "retry-after",   "x-vantz-stem-cache"};
  // This is an allow list: a header not named here, such as `set-cookie`, is dropped, and a
  // repeated header passes on its first value only.
  for (const char* name : kKept) {
    if (const std::string* value = answer.headers.first(name)) {
      // One bad kept header refuses the whole answer, while an unusable `location` below is just
      // left out.
      if (!is_header_value(*value)) return bad_upstream();
      out.headers.add(name, *value);
    }
  }
  if (const std::string* location = answer.headers.first("location")) {
    if (is_visible_ascii(*location)) {
      std::string value = *location;
      std::string www = link.origin;
      if (www.starts_with("https://")) www = "https://www." + www.substr(8);
      for (const std::string& base : {link.origin, www}) {
        if (value.starts_with(base)) {
          // Makes a redirect within the site relative: the origin followed by `/a?p=2` becomes
          // `/a?p=2`. The bare origin leaves nothing, which becomes `/`.
          value = value.substr(base.size());
          if (value.empty()) value.push_back('/');  // not = "/": GCC 12 at -O3 warns falsely (-Wrestrict)
          break;
        }
      }
      out.headers.add("location", value);
    }
  }
  out.headers.add("x-vantz-desktop-proxy", "1");
  out.body = std::move(answer.body);
  return out;
}

ProtocolResponse proxy_api_request(WebLink& link, ProtocolRequest request) {
  const std::string path = request.path();
  const std::string target = request.path_and_query();
  // Refers into `request`, and stays valid below because only the body is moved out.
  const std::string& method = request.method;

  // Handled before the online check, so signing out is answered with 200 offline too, and the
  // logout request itself is not forwarded.
  if (method == "POST" && path == "/api/auth/logout") {
    sign_out(link);
    nlohmann::json ok = nlohmann::json::object();
    ok["ok"] = true;
    return json_response(200, ok);
  }
  // Other methods on this path, such as GET, go on to the website.
  if (path == "/api/dj/workspace" && (method == "PUT" || method == "DELETE"))
    return local_error(503,
                       "The desktop app keeps your library on this computer; syncing it with "
                       "your Vantz Tolve account comes later.",
                       "desktop_workspace_local");
  if (path.starts_with("/api/admin/machine-state/"))
    return local_error(403, "The desktop app keeps your library on this computer.",
                       "desktop_library_local");

  // A request the HTTP client would refuse to build is the caller's fault,
  // not the network's: it is refused before anything is sent.
  if (auto refused = unforwardable_request(method, target, request.headers)) return error_response_owned(400, *refused);
  if (!link.net.online()) return offline_api_answer(link, method, path, "offline");

  std::optional<std::string> token;
  // Three outcomes: a token is used, an offline failure ends the request here, and anything else
  // sends the request on without a token.
  TokenOutcome got = get_access_token(link);
  if (got.kind == TokenOutcome::Token) {
    token = got.token;
  } else if (got.kind == TokenOutcome::Failed && got.error.kind == WebsiteError::Offline) {
    link.net.check_now().notify();
    return offline_api_answer(link, method, path, got.error.text);
  }

  std::optional<std::string> retry_copy;
  // The first call consumes the body, so a retry needs this copy. A body of exactly 4 MiB is still
  // copied; one byte more is not, and then a 401 goes back to the page as it is. An empty body
  // gives an empty copy, so a GET can be retried as well.
  if (token && request.body.size() <= kRetryCopyLimit) retry_copy = request.body;

  WebsiteOutcome outcome =
      call_website(link, method, target, request.headers, std::move(request.body), token);

  auto* first = std::get_if<WebsiteAnswer>(&outcome);
  if (first && first->status == 401 && token && retry_copy) {
    nlohmann::json body = parse_json_or_null(first->body);
    std::string code;
    if (body.is_object() && body.contains("code") && body["code"].is_string())
      code = body["code"].get<std::string>();
    // Other 401 answers, including those whose body is not a JSON object with a text `code`, are
    // passed on without a retry.
    if (code.starts_with("desktop_token")) {
      // Must come before the next `get_access_token`, so that the refused token is not the one it
      // finds. If that call yields no token for a reason other than being offline, `outcome` still
      // holds the first 401, which is then forwarded.
      drop_access_token(link);
      TokenOutcome again = get_access_token(link);
      if (again.kind == TokenOutcome::Token) {
        token = again.token;
        // `first` points into `outcome` and must not be used after this assignment.
        outcome = call_website(link, method, target, request.headers,
                               std::move(*retry_copy), token);
      } else if (again.kind == TokenOutcome::Failed && again.error.kind == WebsiteError::Offline) {
        link.net.check_now().notify();
        return offline_api_answer(link, method, path, again.error.text);
      }
    }
  }

  if (auto* error = std::get_if<WebsiteError>(&outcome))
    return answer_for_error(*error, link, method, path);
  auto& answer = std::get<WebsiteAnswer>(outcome);
  // Both observers read the body, so they must run before the return below moves the answer away.
  if (method == "GET" && answer.status >= 200 && answer.status <= 299 && token) {
    observe_proxied_answer(link, path, answer.body);
    if (path == kAccessStatusPath) note_signed_in_user(link, parse_json_or_null(answer.body));
  }
  return forward_upstream_response(link, std::move(answer));
}

// Sends a GET with an empty body whatever the request's own method is. There is no online check
// first, and a failure gives the plain offline answer, not a catalogue copy.
ProtocolResponse forward_video_request(WebLink& link, const ProtocolRequest& request) {
  const std::string target = request.path_and_query();
  if (auto refused = unforwardable_request("GET", target, request.headers)) return error_response_owned(400, *refused);
  WebsiteOutcome outcome =
      call_website(link, "GET", target, request.headers, std::string(), std::nullopt);
  if (auto* error = std::get_if<WebsiteError>(&outcome)) {
    if (error->bad_answer) return bad_upstream();
    return offline_response(error->text);
  }
  return forward_upstream_response(link, std::move(std::get<WebsiteAnswer>(outcome)));
}

}  // namespace vt::app

namespace vt::app {

namespace {
// A handle without a state comes only from a router driven on its own.
ProtocolResponse no_link() { return error_response(503, "The web-service link is not set up."); }
}  // namespace

// Passing the `WebLink` selects the overload above, so this does not call itself.
ProtocolResponse proxy_api_request(const AppHandle& app, ProtocolRequest request) {
  if (!app.state || !app.state->web) return no_link();
  return proxy_api_request(*app.state->web, std::move(request));
}

ProtocolResponse forward_video_request(const AppHandle& app, ProtocolRequest request) {
  if (!app.state || !app.state->web) return no_link();
  return forward_video_request(*app.state->web, request);
}

}  // namespace vt::app
