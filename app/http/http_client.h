// The one HTTPS client through which the program talks to its web service,
// on libcurl. One client is built at start-up and shared; its connections are
// pooled across calls. Settings every call gets: 6 s to connect, idle pooled
// connections closed after 30 s, TCP keep-alive every 15 s, redirects handed
// to the caller as they are, nothing decompressed, and only https URLs unless
// the client was built for a web service on this machine.
//
// A transfer runs on the calling thread. While it runs, the caller's
// `keep_going` check is asked about every 20 ms; answering false aborts the
// transfer there and then (the connection is closed, nothing is left running).
// `perform` keeps the whole answer in memory; `stream` hands the body to the
// caller piece by piece as it arrives (downloads of songs and updates).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/http/http_headers.h"

namespace vt::app {

struct HttpClientSettings {
  std::chrono::seconds connect_timeout{6};
  std::chrono::seconds pool_idle_timeout{30};
  std::chrono::seconds tcp_keepalive{15};
  bool follow_redirects = false;  // a redirect reaches the caller as it is
  long max_redirects = 10;        // when following them
  bool allow_plain_http = false;  // only for a web service on this machine (127.0.0.1)
  // Answers whose body would pass this size are given up as bad answers.
  size_t max_body_bytes = size_t(512) << 20;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  std::optional<std::string> body;  // none: no body at all, not even an empty one
  std::chrono::milliseconds timeout{45000};  // the whole exchange
};

struct HttpResponse {
  uint16_t status = 0;
  HeaderList headers;
  std::string body;
};

enum class HttpFailure {
  Build,      // refused before sending: bad URL, disallowed scheme, bad header value
  Redirect,   // a redirect could not be followed
  Transport,  // connecting, TLS, sending, the time-out, reading the answer
  BadAnswer,  // the server's answer cannot be used: oversized or not HTTP
  Abandoned,  // the caller's keep_going check said stop
  Stalled,    // a streamed transfer went longer than its stall limit without a byte
  Stopped,    // a streamed transfer's sink said stop
  Truncated,  // a streamed answer's connection closed before the length its head stated
};

struct HttpError {
  HttpFailure kind;
  std::string text;
};

using HttpOutcome = std::variant<HttpResponse, HttpError>;

// Where a streamed answer goes. `on_head` gets the final answer's status and
// headers once, before its first body piece (or at the end when it has no
// body); `on_body` gets each piece. Either answering false stops the
// transfer as `Stopped`.
struct HttpSink {
  std::function<bool(uint16_t status, const HeaderList& headers)> on_head;
  std::function<bool(std::string_view piece)> on_body;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientSettings settings);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  HttpOutcome perform(const HttpRequest& request,
                      const std::function<bool()>& keep_going = {}) const;

  // The body goes to `sink` and the answer comes back with an empty body.
  // `request.timeout` zero means no bound on the whole exchange; `stall`
  // (zero: none) bounds connecting and any stretch without a byte received.
  HttpOutcome stream(const HttpRequest& request, const HttpSink& sink,
                     std::chrono::milliseconds stall,
                     const std::function<bool()>& keep_going = {}) const;

  const HttpClientSettings& settings() const { return settings_; }

 private:
  struct Shared;
  HttpOutcome run(const HttpRequest& request, const HttpSink* sink, std::chrono::milliseconds stall,
                  const std::function<bool()>& keep_going) const;
  HttpClientSettings settings_;
  std::unique_ptr<Shared> shared_;
};

// Whether the client may send a request to `url` at all: https always, http
// only to 127.0.0.1 when the settings allow plain http. A redirect the client
// follows must lead to such an address too, else the transfer ends as
// `Redirect` before anything is sent there.
bool client_allows_url(const HttpClientSettings& settings, std::string_view url);

// "503 Service Unavailable"; a code without a standard phrase gets
// "<unknown status code>" in place of the phrase.
std::string http_status_text(unsigned code);

}  // namespace vt::app
