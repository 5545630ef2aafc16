// Sign-in through the system browser with a proof key (S256), a one-time
// request id and a listener on 127.0.0.1. The start step registers the
// sign-in with the web service and opens its approval page; the loopback task
// waits for the browser's redirect to "/callback", shows a short page and
// exchanges the one-time code for the session tokens.
//
// The listener answers exactly one request well: a GET of "/callback" whose
// `state` is this sign-in's request id, under a Host that names the listener
// (127.0.0.1 or localhost with its port). Everything else gets a bare 404 and
// the task keeps waiting. Connections are read side by side, each until its
// head is whole (in however many pieces it comes) or for at most 10 s.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "app/account/auth.h"
#include "os/result.h"

namespace vt::app {

struct WebLink;

// A TCP listener bound to 127.0.0.1 on a port the system chose.
class LoopbackListener {
 public:
  static Result<std::unique_ptr<LoopbackListener>> bind();
  ~LoopbackListener();
  uint16_t port() const;

  struct Impl;
  std::unique_ptr<Impl> impl;

 private:
  LoopbackListener();
};

// 48 random bytes, URL-safe base64 without padding (64 characters).
std::string make_code_verifier();
// URL-safe base64 without padding of SHA-256 of the verifier (43 characters).
std::string code_challenge(std::string_view verifier);
std::string base64url(std::string_view bytes);

struct SignInTask {
  std::unique_ptr<LoopbackListener> listener;
  std::string request_id;
  std::string verifier;
  std::chrono::milliseconds timeout{600'000};
  OneShot::Receiver cancel;
};

// Waits for the callback, the time-out or the cancel, exchanges the code and
// writes the end of the sign-in into `SignInState`. Blocks until done.
void run_sign_in_loopback(WebLink& link, SignInTask task);

// How the start step runs the loopback task; the program hands it to a
// thread of its own, tests may run it however they like.
using SignInSpawner = std::function<void(std::function<void()>)>;
SignInSpawner detached_sign_in_spawner();

// The start step of POST "/__desktop/auth/start": the sign-in's state once
// its loopback task runs; while a sign-in is active, the current state and
// nothing started. A failure is also kept as the state's error.
Result<SignInState> begin_sign_in(WebLink& link, const SignInSpawner& spawn);
// POST "/__desktop/auth/cancel": ends the waiting task (it marks itself done).
void cancel_sign_in(WebLink& link);

// {active, approveUrl, browserOpened, error, userCode}
nlohmann::json sign_in_status_json(const SignInState& state);
// {email, name, username}, each a text or null; null for no user.
nlohmann::json signed_in_user_json(const std::optional<SignedInUser>& user);
// The status route's answer: the record under "signIn", "signedIn" (a
// refresh token is stored, or kept for this run), "sessionOnly" (kept for
// this run only) and "user" for the start page.
nlohmann::json auth_status_json(WebLink& link);

// The exchange's failure text for an error: Offline("...") with the text
// quoted and escaped.
std::string debug_website_error(const WebsiteError& error);

}  // namespace vt::app
