// A local stand-in for the product's web service, for tests and for running
// the program on a machine without the real service. It speaks the part of
// the service's contract the program uses: the desktop sign-in (start, the
// approval page the browser opens, code exchange), refresh and sign-out, the
// connectivity endpoint, the access status, the controller catalogue (the
// build's carried copy, signed with its registry key, with selections,
// personal and community mappings and calibrations beside it), a few page
// routes, cloud drives (made-up drives per signed-in device, with
// their connections, sync folders, uploads and switchable failures; the
// content of a few fixture files) and, given a signing key, the update
// manifests with their signed packages, all answered from small fixtures,
// a sample library of generated sounds, the studio's account answers (see
// studio_account.h) and the feature-tour videos. Routes under "/test/" steer
// it from tests.
//
// It is not the product's service: there are no passwords, each signed-in
// device is an account of its own, and anyone who can reach its loopback
// port may approve a sign-in, as the local DJ or as the administrator.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <optional>
#include <thread>

#include "tools/update-signing/update_signing.h"

namespace vt::webservice {

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: the system chooses
  std::filesystem::path fixtures;
  // The carried controller catalogue it serves; empty: the build's.
  std::filesystem::path controller_catalogue;
  std::chrono::seconds access_token_lifetime{900};
  // Signs the packages of "downloads/" (the build's development key); none:
  // the update manifests answer 404, as for a channel without releases.
  std::optional<signing::SigningKey> update_key;
  // When set, every release's package is this file, a copy of the program
  // itself: a program that installs one replaces itself with a working
  // program, not with the placeholder fixture.
  std::filesystem::path release_program;
};

class WebService {
 public:
  explicit WebService(Options options);
  ~WebService();
  WebService(const WebService&) = delete;
  WebService& operator=(const WebService&) = delete;

  // Binds and serves on a thread of its own; false when the port is taken.
  bool start();
  void stop();
  int port() const { return port_; }
  std::string origin() const;

  // Controls for tests.
  int refresh_requests() const { return refresh_requests_.load(); }
  int logout_requests() const { return logout_requests_.load(); }
  // Every access token handed out so far is refused from now on.
  void expire_access_tokens();
  // The stored refresh tokens of live sessions.
  size_t live_sessions() const;

 private:
  struct Impl;
  friend struct Impl;
  Options options_;
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> refresh_requests_{0};
  std::atomic<int> logout_requests_{0};
};

// The fixtures shipped beside the sources.
std::filesystem::path default_fixtures();

}  // namespace vt::webservice
