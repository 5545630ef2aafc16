// The session marker "session.json" and the exit step.
//
// Each run writes a marker {pid, startedMs, closed: false, version} when its
// state is built and marks it closed at exit. A marker found at start that is
// not closed and names another process means the previous run ended without
// its exit step (a crash, a kill, a power loss); the page can then offer to
// restore that session. The marker is advisory: every file error is ignored.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vt::app {

struct AppState;

struct Marker {
  uint32_t pid = 0;
  uint64_t started_ms = 0;
  bool closed = false;
  std::string version;
  bool operator==(const Marker&) const = default;
};

// Settings-record rules; nothing when the bytes are not a valid marker.
std::optional<Marker> read_marker(std::string_view bytes);
// Compact, keys in the order pid, startedMs, closed, version.
std::string write_marker(const Marker& marker);

enum class RestoreAnswer { none, yes, no };

struct SessionInfo {
  std::filesystem::path path;
  // The previous run's marker when that run did not close properly.
  std::optional<Marker> previous;

  RestoreAnswer answer() const;
  void set_answer(RestoreAnswer answer);

  SessionInfo() = default;
  // Moves carry the file's path and the previous marker; the answer starts afresh.
  SessionInfo(SessionInfo&& other) noexcept : path(std::move(other.path)), previous(std::move(other.previous)) {}
  SessionInfo& operator=(SessionInfo&& other) noexcept {
    path = std::move(other.path);
    previous = std::move(other.previous);
    return *this;
  }

 private:
  mutable std::mutex mu_;
  RestoreAnswer answer_ = RestoreAnswer::none;
};

// Judges the previous run from the marker at `path` and replaces it with this
// run's {pid, now_ms, closed: false, version}.
SessionInfo open_session(std::filesystem::path path, uint32_t pid, uint64_t now_ms, std::string_view version);

// Marks the marker at `path` closed when it names `pid`; leaves it alone otherwise.
void close_session(const std::filesystem::path& path, uint32_t pid);

// The events of the shell's run loop; the exit step acts only on `exit`.
enum class RunEvent { ready, exit_requested, exit, other };

// The exit step: closes this run's marker and installs an update whose status
// is "ready" (verified first; failures are silent). `state` is null when the
// application state was never registered.
void on_run_event(AppState* state, RunEvent event);

}  // namespace vt::app
