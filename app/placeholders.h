// Stand-ins for the services `AppState` holds whose subsystems are not built
// yet. Each holds the initial values the application state gives it and does
// nothing more; the subsystem that owns it replaces it with the real thing.
// None of them pretends to work: the HTTPS client sends nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/guarded.h"
#include "os/result.h"
#include "vt-midi/service.h"

namespace vt::app {

// ---- HTTPS client (web-service link) -------------------------------------------

// The web service's origin, fixed per build.
std::string_view website_origin();

struct HttpsClientSettings {
  std::chrono::seconds connect_timeout{6};
  std::chrono::seconds pool_idle_timeout{30};
  std::chrono::seconds tcp_keepalive{15};
  bool follow_redirects = false;
  bool allow_plain_http = false;  // only for a local web service
};

// Plain http only when the origin is a local web service: at least 16
// characters beginning "http://127.0.0.1".
HttpsClientSettings https_client_settings(std::string_view origin);
// Whether the client may send a request to `url` at all.
bool client_allows_url(const HttpsClientSettings& settings, std::string_view url);

// Placeholder: carries its settings; the web-service link builds the transport.
class HttpsClient {
 public:
  explicit HttpsClient(HttpsClientSettings settings) : settings_(settings) {}
  const HttpsClientSettings& settings() const { return settings_; }

 private:
  HttpsClientSettings settings_;
};

// ---- Online state and account ---------------------------------------------------

// Placeholder for the online/offline state; its listeners come with the
// connectivity probe.
struct NetState {
  std::atomic<bool> online{true};
  std::atomic<uint64_t> since_ms{0};
  std::atomic<uint64_t> lost{0};
  std::atomic<uint64_t> checks{0};
  std::atomic<uint64_t> last_check_ms{0};
  std::atomic<bool> checking{false};
  Guarded<std::string> reason;
  // Change channel of the online flag: a sequence number and its signal.
  std::mutex change_mu;
  std::condition_variable changed;
  uint64_t change_seq = 0;
};

struct SessionTokens {
  std::string access_token;  // empty: no token
  uint64_t expires_at_s = 0;
};

struct SignInState {
  bool active = false;
  std::optional<std::string> user_code;
  std::optional<std::string> approve_url;
  std::optional<std::string> error;
  bool browser_opened = false;
  std::shared_ptr<std::atomic<bool>> cancel;  // the pending sign-in's cancel signal
};

// Placeholder account block; the refresh token never lives here.
struct AccountState {
  std::string device_id;
  std::filesystem::path api_cache_dir;
  Guarded<SessionTokens> tokens;
  std::mutex refresh_lock;  // single holder while the access token is refreshed
  Guarded<SignInState> sign_in;
};

// ---- MIDI, dropped paths ----------------------------------------------------

// The MIDI service, built empty with the state; start-up registers its
// transports and starts its threads.
using MidiService = midi::MidiService;

// Placeholder store of dropped files: nothing dropped, nothing granted.
struct DroppedPathStore {
  std::mutex mu;
  std::vector<std::string> requests;
  std::vector<std::filesystem::path> granted;
};

// ---- Power, updates, playback, taskbar -----------------------------------------------

struct PowerState {
  // Keep-awake wake-up sender, filled by the set-up step.
  Guarded<std::shared_ptr<std::condition_variable>> wake;
  Guarded<std::optional<std::chrono::steady_clock::time_point>> last_active;
  std::atomic<uint64_t> suspends{0};
  std::atomic<uint64_t> resumes{0};
  std::atomic<uint64_t> last_suspend_ms{0};
  std::atomic<uint64_t> last_resume_ms{0};
  std::atomic<bool> active{false};
  std::atomic<bool> keeping_awake{false};
};

// The shell updater's description of an update.
struct StagedUpdate {
  std::string version;
  std::string signature;
  bool relaunch = false;  // start the program again after installing
};

// Placeholder of the update status; the update check fills it.
struct UpdateStatus {
  std::string state = "idle";
  std::optional<std::string> announced;
  std::optional<StagedUpdate> staged;
  std::vector<uint8_t> bytes;  // the downloaded installer
  std::optional<double> progress;
  std::optional<std::string> error;
  std::optional<uint64_t> last_check_ms;
  bool restart = false;
};

// The shell updater's checks and installer run.
class UpdateInstaller {
 public:
  virtual ~UpdateInstaller() = default;
  virtual Status verify(const StagedUpdate& update, const std::vector<uint8_t>& bytes) = 0;
  // Starts the installer.
  virtual Status install(const StagedUpdate& update, const std::vector<uint8_t>& bytes) = 0;
};

// Placeholder installer: verifies nothing and so installs nothing.
class PlaceholderUpdateInstaller : public UpdateInstaller {
 public:
  Status verify(const StagedUpdate&, const std::vector<uint8_t>&) override;
  Status install(const StagedUpdate&, const std::vector<uint8_t>&) override;
};

struct PlaybackSnapshot {
  bool recording = false;
  uint32_t decks_playing = 0;
};

// The taskbar thread's last applied state.
struct TaskbarApplied {
  std::optional<double> progress;
  std::optional<std::string> flags;
};

struct TaskbarState {
  Guarded<TaskbarApplied> applied;
  std::atomic<uint64_t> updates{0};
  std::atomic<uint64_t> failures{0};
};

}  // namespace vt::app
