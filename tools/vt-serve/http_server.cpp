#include "tools/vt-serve/http_server.h"

#include <httplib.h>

#include <thread>

#include "app/protocol/http_bridge.h"

namespace vt::serve {

struct HttpServer::Impl {
  app::AppHandle app;
  httplib::Server server;
  std::thread thread;
  uint16_t port = 0;
};

namespace {

void answer(const app::AppHandle& app, const httplib::Request& req, httplib::Response& res) {
  app::HeaderList headers;
  for (const auto& [name, value] : req.headers) {
    // Added by cpp-httplib itself, not sent by the page.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
    headers.add(name, value);
  }
  app::ProtocolResponse r = app::answer_and_wait(
      app, app::protocol_request_from_http(req.method, req.target, std::move(headers), req.body));
  res.status = r.status;
  for (const auto& h : r.headers) res.headers.emplace(h.name, h.value);
  res.body = std::move(r.body);
}

}  // namespace

Result<std::unique_ptr<HttpServer>> HttpServer::start(app::AppHandle app, uint16_t port) {
  auto impl = std::make_unique<Impl>();
  impl->app = std::move(app);
  Impl* self = impl.get();
  auto handler = [self](const httplib::Request& req, httplib::Response& res) { answer(self->app, req, res); };
  impl->server.Get(".*", handler);
  impl->server.Post(".*", handler);
  impl->server.Put(".*", handler);
  impl->server.Patch(".*", handler);
  impl->server.Delete(".*", handler);
  impl->server.Options(".*", handler);
  impl->server.set_payload_max_length(size_t(512) << 20);
  int bound = port == 0 ? impl->server.bind_to_any_port("127.0.0.1")
                        : (impl->server.bind_to_port("127.0.0.1", port) ? int(port) : -1);
  if (bound <= 0) return Error{"Cannot listen on 127.0.0.1:" + std::to_string(port) + "."};
  impl->port = uint16_t(bound);
  impl->thread = std::thread([self] { self->server.listen_after_bind(); });
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { stop(); }

uint16_t HttpServer::port() const { return impl_->port; }

void HttpServer::stop() {
  if (!impl_ || !impl_->thread.joinable()) return;
  impl_->server.stop();
  impl_->thread.join();
}

}  // namespace vt::serve
