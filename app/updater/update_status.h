// The updater's records: the release a check announced, what the updater is
// doing (`UpdateStatus`), and how it reaches releases and installs them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/http/http_client.h"

namespace vt::app {

// One release as a check announced it. The program shows the version, the
// notes and the date; the rest is the installer's, carried unchanged from
// the check into the download and the installation.
struct AnnouncedUpdate {
  std::string version;
  std::optional<std::string> notes;
  std::optional<int64_t> date;  // publication, whole seconds since 1970 UTC
  std::string url;              // the package for this platform
  std::string signature;        // base64 of its minisign signature file
  HeaderList headers;           // the check's request headers
};

struct UpdateStatus {
  // "idle", "checking", "upToDate", "available", "downloading", "ready", "error"
  std::string state = "idle";
  std::optional<AnnouncedUpdate> available;
  std::optional<std::string> staged;  // the verified package's bytes
  uint64_t received = 0;
  std::optional<uint64_t> total;
  std::optional<std::string> error;
  int64_t last_check = 0;  // ms since 1970; 0 until a check has ended
  bool restart = false;
  // Raised each time a channel change voids the announced update, so a
  // download started before it stops and writes nothing.
  uint64_t generation = 0;
};

// Where releases come from and how one is installed; filled at start-up,
// replaced by tests.
struct UpdaterConfig {
  std::string origin;                   // the web service's
  std::shared_ptr<HttpClient> client;   // follows redirects
  std::string user_agent;
  std::string public_key;               // base64 of the two-line minisign public key text
  // Started with [command, package file, version, "restart" or "no-restart",
  // our pid]; empty: the package replaces our executable.
  std::string installer_command;
  std::filesystem::path executable;     // empty: this process's
  std::filesystem::path package_dir;    // where a package waits for the installer command
  std::function<void()> release_instance_lock;  // empty: the program's single-instance lock
  std::function<std::chrono::steady_clock::time_point()> monotonic;  // empty: the steady clock
};

}  // namespace vt::app
