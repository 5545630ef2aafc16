// The signed-in session: the long-lived refresh token lives in the desktop's
// secret store, the short-lived access token only in memory. Where the store
// refuses the refresh token (no secret service answers, a locked keyring),
// the session goes on for this run with both tokens in memory only: nothing
// is ever written to a file, so the next start is signed out.
// `get_access_token` refreshes through the web service when the access token
// has run out; the refresh lock serialises refreshes in arrival order, and
// every caller re-checks the token once it holds the lock, so one refresh
// serves all who waited for it.
//
// Lock order: the session mutex may be taken while the refresh lock is held,
// never the other way round.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/account/website_answer.h"
#include "os/credentials.h"
#include "os/result.h"

namespace vt::app {

struct WebLink;

inline constexpr const char* kRefreshTokenTarget = "com.vantztolve.dj/desktop-refresh-token";
inline constexpr const char* kCredentialUser = "Vantz Tolve DJ";
inline constexpr int64_t kAccessTokenLifetimeSecs = 840;

// The signed-in user as the web service's access status names them.
struct SignedInUser {
  std::optional<std::string> username;
  std::optional<std::string> email;
  std::optional<std::string> name;
  bool operator==(const SignedInUser&) const = default;
};

// The web service's access status, which names the signed-in user; the page
// asks for it when the studio starts.
inline constexpr const char* kAccessStatusPath = "/api/online/status";

struct SessionTokens {
  // The user the last signed-in access status named; none before it, after
  // an answer without one, and once the session ends.
  std::optional<SignedInUser> user;
  std::optional<std::string> access_token;
  int64_t expiry = 0;  // seconds since 1970; the token is used while now < expiry
  // The refresh token the secret store refused, and the store's failure:
  // the session of this run only.
  std::optional<std::string> unsaved_refresh_token;
  std::string unsaved_because;
};

// A mutex granted in arrival order (ticket lock), held across the refresh
// exchange. A waiter whose stop token fires leaves the queue without the lock.
class FifoLock {
 public:
  bool lock(std::stop_token stop = {});
  void unlock();
  // Holders and waiters that have arrived so far (tests wait on it to order
  // their arrivals).
  uint64_t arrivals();

 private:
  std::mutex mutex_;
  std::condition_variable_any cv_;
  uint64_t next_ticket_ = 0;
  uint64_t serving_ = 0;
  std::vector<uint64_t> abandoned_;
  void skip_abandoned_locked();
};

struct SignInState {
  bool active = false;
  std::optional<std::string> user_code;
  std::optional<std::string> approve_url;
  std::optional<std::string> error;
  bool browser_opened = false;
};

// A one-shot signal without payload. The receiver ends when the sender sends
// or is dropped.
class OneShot {
 public:
  struct Shared {
    std::mutex mutex;
    bool ended = false;
    std::function<void()> on_end;
  };
  class Sender {
   public:
    explicit Sender(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    ~Sender() { send(); }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    void send();

   private:
    std::shared_ptr<Shared> s_;
  };
  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    ~Receiver();
    Receiver(Receiver&&) = default;
    // Runs `fn` once when the signal ends (at once when it already has).
    // `fn` may run on the sender's thread.
    void on_end(std::function<void()> fn);
    bool ended() const;

   private:
    std::shared_ptr<Shared> s_;
  };
  static std::pair<std::unique_ptr<Sender>, Receiver> make();
};

struct AccountState {
  std::string device_id;
  std::filesystem::path api_cache_dir;

  std::mutex session_mutex;
  SessionTokens tokens;
  FifoLock refresh_lock;

  std::mutex sign_in_start_mutex;
  std::mutex sign_in_mutex;
  SignInState sign_in;
  std::mutex cancel_mutex;
  std::unique_ptr<OneShot::Sender> cancel_slot;

  // Writers of catalogue copies hold it shared; emptying the folder holds it
  // alone, so no copy is written into a folder being emptied.
  std::shared_mutex api_cache_lock;
};

// The stored refresh token: its bytes; none when nothing is stored; or
// "The system's secret store read failed: {error}".
Result<std::optional<std::string>> read_stored_credential(os::CredentialStore& store,
                                                          const std::string& target);
bool has_stored_refresh_token(os::CredentialStore& store);

// Keeps a new pair: the refresh token goes to the secret store; when the
// store refuses it, it stays in memory for this run (see `session_only`).
void store_session(WebLink& link, const std::string& access_token,
                   const std::string& refresh_token);
// Someone is signed in: a refresh token is stored or kept for this run.
bool signed_in(WebLink& link);
// Why this run's sign-in will not be remembered ("The system's secret store
// write failed: ..."), or nothing when it is stored.
std::optional<std::string> session_only(WebLink& link);
void clear_session(WebLink& link);
// Keeps the user that a signed-in access status answer names (its "user"
// object, each member a text or none; "user" null: no user). A body of
// another shape changes nothing.
void note_signed_in_user(WebLink& link, const nlohmann::json& status);
std::optional<SignedInUser> signed_in_user(WebLink& link);
// Drops the in-memory access token (the web service refused it).
void drop_access_token(WebLink& link);

struct TokenOutcome {
  enum Kind { Token, None, Failed };
  Kind kind = None;
  std::string token;
  WebsiteError error;  // when Failed
};
TokenOutcome get_access_token(WebLink& link, std::stop_token stop = {});

// Tells the web service that this PC's session ends (best effort), then
// clears the session here whatever happened.
void sign_out(WebLink& link);

}  // namespace vt::app
