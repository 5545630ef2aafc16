// Carries requests between HTTP-shaped transports and the scheme handler: the
// web view's scheme records, and plain loopback HTTP (the developer server and
// the headless shell), where a page reaches the program at the http form of its
// own origin.
#pragma once

#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "app/protocol/request.h"
#include "os/webview.h"

namespace vt::app {

// Chromium maps this host to the loopback server in page tests.
inline constexpr std::string_view kLoopbackOrigin = "http://vantztolve.localhost";

// A loopback HTTP request as the scheme sees it: the raw request target
// ("/online/?x=1", not decoded) under kLoopbackOrigin; an absolute-form target
// is taken as it stands.
ProtocolRequest protocol_request_from_http(std::string method, std::string_view target, HeaderList headers,
                                           std::string body);

ProtocolRequest protocol_request_from_scheme(os::SchemeRequest request);
os::SchemeResponse scheme_response_from(ProtocolResponse response);

// The handler a web view registers for the scheme "vantztolve": each request
// becomes one request task; the answer goes back through the web view's responder.
os::SchemeHandler make_scheme_handler(AppHandle app);
// The same over a handle that outlives the shell and is read per request, so
// the start-up can register the scheme before its set-up step fills the
// handle's state in.
os::SchemeHandler make_scheme_handler(const AppHandle* app);

// Runs the request as a request task on the handle's runtime and waits for
// its one answer (for transports that answer on their own thread).
ProtocolResponse answer_and_wait(const AppHandle& app, ProtocolRequest request);

}  // namespace vt::app
