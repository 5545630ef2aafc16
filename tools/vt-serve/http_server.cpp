#include "tools/vt-serve/http_server.h"

#include "app/protocol/body_limits.h"
#include "app/protocol/http_bridge.h"
#include "app/protocol/scheme_handler.h"
#include "os/loopback_server.h"

namespace vt::serve {

// The same loopback server as the program's headless mode: only the
// hand-over to the scheme differs (no window, no shell loop here).
struct HttpServer::Impl {
  app::AppHandle app;
  std::unique_ptr<os::LoopbackServer> server;
};

Result<std::unique_ptr<HttpServer>> HttpServer::start(app::AppHandle app, uint16_t port) {
  auto impl = std::make_unique<Impl>();
  impl->app = std::move(app);
  os::LoopbackHandlers handlers;
  // The callback keeps its own copy of the app handle, so it does not reach into Impl while it
  // runs.
  handlers.on_request = [handle = impl->app](os::HttpRequest req, os::SchemeResponder respond) {
    app::HeaderList headers;
    for (auto& [name, value] : req.headers) headers.add(std::move(name), std::move(value));
    app::scheme_handler(handle,
                        app::protocol_request_from_http(std::move(req.method), req.target, std::move(headers),
                                                        std::move(req.body)),
                        [respond = std::move(respond)](app::ProtocolResponse r) {
                          respond(app::scheme_response_from(std::move(r)));
                        });
  };
  // The limit is looked up by path alone: "/a?b=1" is cut to "/a". Without a '?' find() gives npos
  // and substr keeps the whole target.
  handlers.body_limit = [](const os::HttpRequest& head) {
    return app::request_body_limit(head.method, std::string_view(head.target).substr(0, head.target.find('?'))).bytes;
  };
  // Chromium reaches it under the scheme's loopback name (see main.cpp).
  handlers.host_names = {"vantztolve.localhost"};
  auto server = os::LoopbackServer::start("127.0.0.1", port, std::move(handlers));
  if (!server) return Error{"Cannot listen on 127.0.0.1:" + std::to_string(port) + "."};
  impl->server = std::move(*server);
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { stop(); }

uint16_t HttpServer::port() const { return impl_->server->port(); }

void HttpServer::stop() {
  // main() calls stop() and the destructor calls it again, so the inner stop must accept a
  // repeated call.
  if (impl_ && impl_->server) impl_->server->stop();
}

}  // namespace vt::serve
