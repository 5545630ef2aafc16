// Redirects answered by the program's own URI scheme, followed as a browser
// would. WebKitGTK hands a custom scheme's redirect to the page as it is (a
// fetch resolves with the 3xx and the target is never asked for), so the GTK
// shell follows it itself: a redirect to the request's own origin asks the
// handler again for the target, by fetch's rules (301 and 302 turn a POST
// into a GET, 303 turns anything but a HEAD into a GET, both without the
// body; 307 and 308 keep method and body), at most kSchemeRedirectLimit
// times, after which the request fails as a browser's does. A redirect
// elsewhere reaches the page as it is.
#pragma once

#include <functional>
#include <optional>

#include "os/result.h"
#include "os/webview.h"

namespace vt::os {

inline constexpr int kSchemeRedirectLimit = 20;

// The request `answer` redirects `request` to, or none when it is no
// redirect, names no place, or leads away from the request's origin.
std::optional<SchemeRequest> scheme_redirect(const SchemeRequest& request, const SchemeResponse& answer);

// Serves `request` through `handler`, asking it again for each redirect it
// answers; each further ask runs through `on_loop` (the handler is called on
// the event-loop thread). `done` gets the last answer, or an error once the
// redirects pass the limit.
using SchemeOutcome = std::function<void(Result<SchemeResponse>)>;
void serve_following_redirects(const SchemeHandler& handler, SchemeRequest request,
                               std::function<void(std::function<void()>)> on_loop, SchemeOutcome done);

}  // namespace vt::os
