/*
 * Sends requests to the web service and turns each result into an answer or an error, updating the
 * shared online state on the way. A target passes through the route-based time limit, then header
 * copying, then the HTTP client, whose progress callback can end the wait early. The dot-segment
 * and character checks are separate: call_website does not run them, so a caller passing on a
 * page's request has to ask unforwardable_request first. Both use the same list of copied headers.
 */
#include "app/account/website.h"

#include <chrono>

#include "app/version.h"
#include "os/clock.h"

#ifndef VT_WEBSITE_ORIGIN
#error "VT_WEBSITE_ORIGIN must name the web service's origin"
#endif

namespace vt::app {

namespace {

// The page's headers that go on to the web service, in this order.
constexpr const char* kCopiedHeaders[] = {"content-type",  "accept",          "accept-language", "range",
                                          "if-none-match", "if-modified-since", "x-requested-with"};

}  // namespace

std::string_view website_origin() { return VT_WEBSITE_ORIGIN; }

bool origin_allows_plain_http(std::string_view origin) {
  return origin.size() >= 16 && origin.starts_with("http://127.0.0.1");
}

HttpClientSettings https_client_settings(std::string_view origin) {
  HttpClientSettings s;
  s.allow_plain_http = origin_allows_plain_http(origin);
  return s;
}

const char* website_error_name(WebsiteError::Kind kind) {
  return kind == WebsiteError::Offline ? "Offline" : "Other";
}

// The net, account and credentials arguments are kept as references, so they must outlive the
// link. The clock starts as the system clock and can be replaced through its field.
WebLink::WebLink(std::string origin_, std::shared_ptr<HttpClient> client_, NetState& net_,
                 AccountState& account_, os::CredentialStore& credentials_)
    : origin(std::move(origin_)),
      version(kAppVersion),
      client(std::move(client_)),
      net(net_),
      account(account_),
      credentials(credentials_),
      unix_seconds([] { return int64_t(unix_now_secs()); }) {}

std::string user_agent(const WebLink& link) {
  // The platform word names the system we run on.
  return "VantzTolveDesktop/" + link.version + " (Linux; vantztolve-desktop)";
}

// The first matching rule wins, and anything unmatched gets 45 s. A GET of
// "/api/ai-stems/jobs/7/stems/drums?x=1" loses its query, matches the prefix and "/stems/", and
// gets 300 s. The flag matters as much as the limit: it exempts the request from the early probe
// and the offline give-up in call_website.
WebsiteTimeout website_timeout(std::string_view method, std::string_view target) {
  std::string_view route = target.substr(0, target.find('?'));
  using std::chrono::seconds;
  if (method == "POST" && route == "/api/ai-stems/jobs") return {seconds(900), true};
  if (method == "POST" && route.starts_with("/api/cloud/") && route.ends_with("/upload"))
    return {seconds(900), true};
  if (method == "GET" && route.starts_with("/api/cloud/") && route.ends_with("/content"))
    return {seconds(300), true};
  if (method == "GET" && route.starts_with("/api/ai-stems/jobs/") &&
      route.find("/stems/") != std::string_view::npos)
    return {seconds(300), true};
  return {seconds(45), false};
}

HeaderList json_headers() {
  HeaderList h;
  h.add("content-type", "application/json");
  h.add("accept", "application/json");
  return h;
}

// Integer division drops the part second: 1999 ms gives 1.
uint64_t unix_now_secs() { return os::unix_ms() / 1000; }

namespace {

// "." or "..", also written with "%2e" as URL parsers read it.
bool is_dot_segment(std::string_view segment) {
  // Counts dots in either spelling, so mixed forms match too: "%2E." counts 2 and is a dot
  // segment. An empty segment counts 0 and is not.
  size_t dots = 0;
  while (!segment.empty()) {
    if (segment.front() == '.') {
      segment.remove_prefix(1);
    } else if (segment.size() >= 3 && segment[0] == '%' && segment[1] == '2' && (segment[2] == 'e' || segment[2] == 'E')) {
      segment.remove_prefix(3);
    } else {
      return false;
    }
    // A third dot makes an ordinary name, so "..." is accepted.
    if (++dots > 2) return false;
  }
  return dots > 0;
}

}  // namespace

bool has_dot_segment(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  // For "/api/%2e%2e/x" the segments tested are "", "api" and "%2e%2e", and the last one ends the
  // search. A trailing slash leaves an empty path, which ends the loop.
  while (!path.empty()) {
    size_t slash = path.find('/');
    if (is_dot_segment(path.substr(0, slash))) return true;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return false;
}

std::optional<std::string> unforwardable_request(std::string_view method, std::string_view target,
                                                 const HeaderList& headers) {
  const std::string refused = "This request can't be forwarded: ";
  if (!is_http_token(method)) return refused + "its method isn't valid.";
  // Bytes 33 to 126 pass; space (32) and DEL (127) are already refused.
  for (unsigned char c : target)
    if (c <= 32 || c >= 127) return refused + "its address holds characters that aren't allowed.";
  // The web service (or anything before it) would resolve them and serve a
  // path outside the route the page asked for, with the user's token.
  if (has_dot_segment(target)) return refused + "its address holds a \".\" or \"..\" step.";
  // Headers outside the list are not examined, because call_website does not copy them. A name
  // added to the list is both checked and sent.
  for (const char* name : kCopiedHeaders) {
    const std::string* value = headers.first(name);
    if (value && has_control_character(*value)) return refused + "its " + name + " header holds a control character.";
  }
  return std::nullopt;
}

WebsiteOutcome call_website(WebLink& link, std::string_view method, std::string_view target,
                            const HeaderList& headers, std::string body,
                            std::optional<std::string> token, std::stop_token stop) {
  WebsiteTimeout timeout = website_timeout(method, target);

  HttpRequest request;
  request.method = std::string(method);
  request.url = link.origin + std::string(target);
  request.timeout = timeout.limit;
  request.headers.add("User-Agent", user_agent(link));
  request.headers.add("X-Vantz-Client", "desktop/" + link.version);
  for (const char* name : kCopiedHeaders)
    if (const std::string* value = headers.first(name)) request.headers.add(name, *value);
  if (token) request.headers.add("Authorization", "Bearer " + *token);
  // A body given with GET or HEAD is dropped.
  if (method != "GET" && method != "HEAD") request.body = std::move(body);

  // A short request wakes the probe once after 4 s and is given up when the
  // state turns offline under it (only when it started online).
  NetState& net = link.net;
  // Both values are taken before the transfer starts, so a change during it shows up as a
  // different version.
  const bool started_online = net.online();
  const uint64_t start_version = net.watch_version();
  const auto started = std::chrono::steady_clock::now();
  bool timer_fired = false, lost_while_waiting = false;
  // Returning false ends the wait. The caller's stop is tested first, so it also works for long
  // requests, which skip the checks below.
  auto keep_going = [&]() {
    if (stop.stop_requested()) return false;
    if (timeout.long_request) return true;
    if (!timer_fired && std::chrono::steady_clock::now() - started >= std::chrono::seconds(4)) {
      timer_fired = true;
      net.check_now().notify();
    }
    // All three conditions are needed: a request begun offline may still run to its end, and a
    // drop that has already recovered does not end it.
    if (started_online && net.watch_version() != start_version && !net.online()) {
      lost_while_waiting = true;
      return false;
    }
    return true;
  };
  HttpOutcome outcome = link.client->perform(request, keep_going);

  if (auto* error = std::get_if<HttpError>(&outcome)) {
    // Tested before the error kind, so giving up for a lost connection is reported as Offline and
    // not as a cancelled request.
    if (lost_while_waiting)
      return WebsiteError{WebsiteError::Offline, "the connection was lost while waiting"};
    switch (error->kind) {
      case HttpFailure::Build:
      case HttpFailure::Redirect:
        return WebsiteError{WebsiteError::Other, error->text};
      case HttpFailure::BadAnswer:
        // The third value sets bad_answer. This return, like the others in the switch, leaves the
        // online state alone.
        return WebsiteError{WebsiteError::Other, error->text, true};
      case HttpFailure::Abandoned:
      case HttpFailure::Stopped:  // streamed transfers only
        // The caller stopped waiting; it does not read the outcome.
        return WebsiteError{WebsiteError::Other, "the request was cancelled"};
      case HttpFailure::Transport:
      case HttpFailure::Stalled:
      case HttpFailure::Truncated:  // streamed transfers only
        break;
    }
    // The remaining kinds mean the exchange itself failed, so the state goes offline with the
    // error's text. The probe is woken only if set_online returns true.
    if (net.set_online(false, error->text)) net.check_now().notify();
    return WebsiteError{WebsiteError::Offline, error->text};
  }

  auto& answer = std::get<HttpResponse>(outcome);
  // A 5xx without a JSON content type, such as a 502 with an HTML page, does not prove the service
  // itself answered: the state stays as it is and the probe decides. A 503 with JSON, or a 404 of
  // any type, counts as online. Either way the caller gets the answer.
  if (answer.status >= 500 && answer.status <= 599 &&
      !is_json_content_type(answer.headers.first("content-type"))) {
    net.check_now().notify();
  } else {
    net.set_online(true, "the website answered");
  }
  return WebsiteAnswer{answer.status, std::move(answer.headers), std::move(answer.body)};
}

}  // namespace vt::app
