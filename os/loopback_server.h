// A small HTTP/1.1 server with WebSocket upgrade, for loopback only: the
// headless shell serves the program's URI scheme through it. One thread per
// connection keeps the code plain; it carries a test page's requests, not a
// crowd. Bodies need a Content-Length (up to 512 MiB); anything else is refused
// with a status, never with a dropped connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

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

struct LoopbackHandlers {
  // Called on the connection's thread; the answer may come from any thread.
  std::function<void(HttpRequest, SchemeResponder)> on_request;
  // Upgrades at this path (query ignored) become WebSockets.
  std::string websocket_path;
  // Whether an upgrade with this Origin header (empty when absent) may open.
  std::function<bool(const std::string& origin)> accept_websocket_origin;
  std::function<void(const std::shared_ptr<WebSocketPeer>&, const HttpRequest&)> on_ws_open;
  std::function<void(const std::shared_ptr<WebSocketPeer>&, std::string text)> on_ws_text;
  std::function<void(const std::shared_ptr<WebSocketPeer>&)> on_ws_close;
};

class LoopbackServer {
 public:
  static Result<std::unique_ptr<LoopbackServer>> start(const std::string& host, uint16_t port,
                                                        LoopbackHandlers handlers);
  ~LoopbackServer();
  uint16_t port() const;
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
