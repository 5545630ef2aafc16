// The loopback HTTP server of vt-serve: every request, whatever its method or
// path, goes through the program's scheme handler and comes back whole.
#pragma once

#include <cstdint>
#include <memory>

#include "app/app_handle.h"
#include "os/result.h"

namespace vt::serve {

class HttpServer {
 public:
  // Binds 127.0.0.1:port (0 picks a free port) and starts accepting.
  static Result<std::unique_ptr<HttpServer>> start(app::AppHandle app, uint16_t port);
  ~HttpServer();
  uint16_t port() const;
  void stop();

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vt::serve
