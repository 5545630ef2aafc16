// The link to the product's web service: its origin, the shared HTTPS client,
// the online state and the account block, and `call_website`, the one
// operation through which the forwarding, the token refresh, the sign-in and
// the sign-out send a request and get the whole answer back.
//
// The origin is fixed for the build (VT_WEBSITE_ORIGIN). Plain http is
// accepted only when that built origin is a service on this machine
// ("http://127.0.0.1..."); nothing at run time can widen it: tests that
// point a link at their own loopback server still use the built client rule.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "app/account/auth.h"
#include "app/http/http_client.h"
#include "app/account/net.h"
#include "app/account/website_answer.h"
#include "os/credentials.h"

namespace vt::app {

// The origin this program was built for.
std::string_view website_origin();
// Plain http is allowed for an origin of at least 16 characters that begins
// with "http://127.0.0.1".
bool origin_allows_plain_http(std::string_view origin);
// The settings every web-service client is built with, for `origin`.
HttpClientSettings https_client_settings(std::string_view origin);

// What the web-service operations reach: the origin, the shared client, the
// online state, the account block and the secret store, all owned by
// `AppState` (tests own them in a fixture), and a few hooks into the desktop.
struct WebLink {
  WebLink(std::string origin, std::shared_ptr<HttpClient> client, NetState& net,
          AccountState& account, os::CredentialStore& credentials);

  std::string origin;
  std::string version;
  std::string connectivity_path = "/api/desktop/connectivity";
  std::shared_ptr<HttpClient> client;
  NetState& net;
  AccountState& account;
  os::CredentialStore& credentials;

  // The embedded copy of a catalogue file, the system browser, bringing the
  // main window forward after a sign-in. Unset: none, not opened, nothing.
  std::function<std::optional<std::string>(const std::string& path)> bundled_file;
  std::function<bool(const std::string& url)> open_in_browser;
  std::function<void()> bring_main_window_forward;
  // Whole seconds since 1970 (tests move it to expire a token).
  std::function<int64_t()> unix_seconds;
};

std::string user_agent(const WebLink& link);


struct WebsiteTimeout {
  std::chrono::seconds limit;
  bool long_request;
};
// By method and route (the target without its query).
WebsiteTimeout website_timeout(std::string_view method, std::string_view target);

// {"content-type": "application/json", "accept": "application/json"}
HeaderList json_headers();

// Whether the path of a target (before any "?") has a "." or ".." segment,
// also percent-encoded ("%2e").
bool has_dot_segment(std::string_view target);

// Why a page's request cannot be sent on as it stands: a method that is no
// HTTP token, a target holding a byte other than visible ASCII (a web view
// sends every other byte escaped), a dot segment in its path (a web view
// resolves those before it asks), or a header `call_website` copies whose
// value holds a control character. Nothing when it can be sent. The HTTP
// client would refuse all but the dot segments as it builds the request.
std::optional<std::string> unforwardable_request(std::string_view method, std::string_view target,
                                                 const HeaderList& headers);

// Sends one request to the web service and keeps the online state in step
// with what it meets. `stop` cancels the transfer in flight.
WebsiteOutcome call_website(WebLink& link, std::string_view method, std::string_view target,
                            const HeaderList& headers, std::string body,
                            std::optional<std::string> token, std::stop_token stop = {});

// Whole seconds since 1970 from the system clock; 0 before 1970.
uint64_t unix_now_secs();

}  // namespace vt::app
