// A small HTTP/1.1 server with WebSocket upgrade, for loopback only: the
// headless shell serves the program's URI scheme through it. One thread per
// connection keeps the code plain; it carries a test page's requests, not a
// crowd. Bodies need a Content-Length, up to the limit the handlers give for
// the request's head (at most 512 MiB); anything else is refused with a
// status, never with a dropped connection.
//
// Any local program can connect, so no client can hold the server: a
// connection is held to time limits while its request arrives and while its
// answer is taken; a file body goes out a chunk at a time; a WebSocket's
// sends never wait (what its peer does not read waits in a bounded queue,
// past which the socket is closed); and the connections served at once are
// capped: past the cap a new one takes the place of the one that has gone
// longest without progress (a byte read or written), so clients that read
// and write are answered even while others hold connections open without.
//
// A loopback port is reachable from any web page under any name that
// resolves to 127.0.0.1 (DNS rebinding), and such a page's requests carry its
// own name in Host. So every request, WebSocket upgrades included, must name
// the server itself: the bound address or "localhost" with the port, or one of
// `LoopbackHandlers::host_names`; anything else is answered 421.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "os/result.h"
#include "os/webview.h"

namespace vt::os {

struct HttpRequest {
  std::string method;
  std::string target;  // path and query, as sent
  HeaderList headers;
  std::string body;
  // First header of that name, case-insensitive; empty when absent.
  std::string header(const std::string& name) const;
};

class WebSocketPeer {
 public:
  virtual ~WebSocketPeer() = default;
  // Safe from any thread; false once the peer is gone.
  virtual bool send_text(const std::string& text) = 0;
  virtual void close() = 0;
};

struct LoopbackLimits {
  // Connections served at once. A connection whose request is with the
  // handler is busy; any other may be closed for a newcomer. When every one
  // is busy, a newcomer gets 503.
  size_t max_connections = 128;
  // An open connection waiting for the first byte of its next request, and
  // an answer its client takes nothing of.
  std::chrono::milliseconds idle_time{60'000};
  // From a request's first byte to the end of its head; past it, 408.
  std::chrono::milliseconds head_time{10'000};
  // From the end of a head to the end of its body; past it, 408.
  std::chrono::milliseconds body_time{60'000};
};

struct LoopbackHandlers {
  // Called on the connection's thread; the answer may come from any thread.
  std::function<void(HttpRequest, SchemeResponder)> on_request;
  // The most body bytes the request with this head (no body yet) may send;
  // empty: 512 MiB. Past it, 413 before the body is read.
  std::function<size_t(const HttpRequest& head)> body_limit;
  // Upgrades at this path (query ignored) become WebSockets.
  std::string websocket_path;
  // Whether an upgrade with this Origin header (empty when absent) may open.
  std::function<bool(const std::string& origin)> accept_websocket_origin;
  std::function<void(const std::shared_ptr<WebSocketPeer>&, const HttpRequest&)> on_ws_open;
  std::function<void(const std::shared_ptr<WebSocketPeer>&, std::string text)> on_ws_text;
  std::function<void(const std::shared_ptr<WebSocketPeer>&)> on_ws_close;
  // Further names the server answers to, with its port or without one (a
  // browser told to map a name onto the port sends the bare name). Only
  // names no outside DNS can answer belong here, such as "*.localhost".
  std::vector<std::string> host_names;
  LoopbackLimits limits;
};

// Whether a request's Host header (empty when absent) names a server bound
// to `address` and `port` that also answers to `names`. Names compare without
// regard to ASCII case.
bool names_loopback_server(std::string_view host, std::string_view address, uint16_t port,
                           const std::vector<std::string>& names);

class LoopbackServer {
 public:
  // Binds and listens, and accepts connections at once.
  static Result<std::unique_ptr<LoopbackServer>> start(const std::string& host, uint16_t port,
                                                        LoopbackHandlers handlers);
  // Binds and listens, but accepts nothing until `accept_connections`: a
  // client that connects before then waits in the listen queue, so its first
  // request meets a server that is ready for it.
  static Result<std::unique_ptr<LoopbackServer>> listen(const std::string& host, uint16_t port,
                                                         LoopbackHandlers handlers);
  ~LoopbackServer();
  uint16_t port() const;
  // Starts taking connections, answering also to `more_host_names` (as to
  // `LoopbackHandlers::host_names`). Only the first call counts.
  void accept_connections(std::vector<std::string> more_host_names = {});
  // Closes the listener and every connection; waits for their threads.
  void stop();

  struct Impl;

 private:
  explicit LoopbackServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key.
std::string websocket_accept_key(const std::string& key);

}  // namespace vt::os
