/*
 * Keeps a sign-in alive: hands out access tokens, renews them through the web service and clears
 * the session when it ends. Tokens in memory sit in SessionTokens under session_mutex, while the
 * refresh token normally rests in the credential store. get_access_token looks in memory first,
 * then queues on the FifoLock and lets refresh_locked trade the refresh token for a new pair,
 * which store_session keeps. OneShot stands apart from this: sender and receiver share one ended
 * flag, so a signal arrives whether it is sent before or after the receiver registers its
 * callback.
 */
#include "app/account/auth.h"

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app/http/url_decoding.h"
#include "app/account/website.h"
#include "os/log.h"
#include "os/strict_json.h"

namespace vt::app {
namespace {

// The result points into `j`, so `j` must outlive it. Null covers three cases alike: `j` is no
// object, the key is missing, or its value is not a string.
const nlohmann::json* string_member(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? &*it : nullptr;
}

// The Linux name of what the Windows texts call "Credential Manager".
constexpr const char* kStoreName = "The system's secret store";

}  // namespace

bool FifoLock::lock(std::stop_token stop) {
  std::unique_lock guard(mutex_);
  // Drawn under the mutex, so ticket order is the order of arrival that serving_ later follows.
  uint64_t ticket = next_ticket_++;
  // The result is the predicate's last value, not whether a stop was asked for: a caller whose
  // turn has already come gets the lock even when its stop token has fired, and must unlock it.
  bool granted = cv_.wait(guard, stop, [&] { return serving_ == ticket; });
  if (granted) return true;
  // Leave the queue: when our turn comes it passes straight on.
  abandoned_.push_back(ticket);
  skip_abandoned_locked();
  cv_.notify_all();
  return false;
}

uint64_t FifoLock::arrivals() {
  std::lock_guard g(mutex_);
  return next_ticket_;
}

// Call it once for each granted lock. An extra call would push serving_ past a ticket not yet
// served, and that waiter's equality test could then never hold.
void FifoLock::unlock() {
  {
    std::lock_guard guard(mutex_);
    ++serving_;
    skip_abandoned_locked();
  }
  // Each waiter tests for its own ticket, so all are woken; waking just one could pick a waiter
  // whose turn it is not.
  cv_.notify_all();
}

// Needs mutex_ held. Moves serving_ past tickets whose waiters gave up: with 4 and 5 abandoned, an
// unlock that takes serving_ from 3 to 4 goes on to 6. Without this the queue would stall at 4,
// since nobody is left to unlock for it.
void FifoLock::skip_abandoned_locked() {
  for (auto it = std::find(abandoned_.begin(), abandoned_.end(), serving_); it != abandoned_.end();
       it = std::find(abandoned_.begin(), abandoned_.end(), serving_)) {
    abandoned_.erase(it);
    ++serving_;
  }
}

// Takes the callback out under the mutex but runs it after the release, so it may use the signal
// itself. Resetting s_ turns a second send, and the one from the destructor, into a no-op.
void OneShot::Sender::send() {
  if (!s_) return;
  std::function<void()> fn;
  {
    std::lock_guard lock(s_->mutex);
    s_->ended = true;
    fn = std::move(s_->on_end);
    s_->on_end = nullptr;
  }
  if (fn) fn();
  s_.reset();
}

OneShot::Receiver::~Receiver() {
  // A receiver that was moved from has no shared state left.
  if (!s_) return;
  std::lock_guard lock(s_->mutex);
  // The callback may refer to things that die with the receiver's owner, so a later send must not
  // find it.
  s_->on_end = nullptr;
}

void OneShot::Receiver::on_end(std::function<void()> fn) {
  std::unique_lock lock(s_->mutex);
  if (s_->ended) {
    // Unlocked first because `fn` may call ended(), which takes the same mutex.
    lock.unlock();
    fn();
    return;
  }
  s_->on_end = std::move(fn);
}

bool OneShot::Receiver::ended() const {
  std::lock_guard lock(s_->mutex);
  return s_->ended;
}

std::pair<std::unique_ptr<OneShot::Sender>, OneShot::Receiver> OneShot::make() {
  auto shared = std::make_shared<Shared>();
  return {std::make_unique<Sender>(shared), Receiver(shared)};
}

// Keeps "could not be read" (an Error) apart from "read, but nothing there" (an empty optional).
// refresh_locked depends on it: the first becomes Failed, the second None.
Result<std::optional<std::string>> read_stored_credential(os::CredentialStore& store,
                                                          const std::string& target) {
  auto read = store.read(target);
  if (!read) return Error{std::string(kStoreName) + " read failed: " + read.error_text()};
  if (!read.value()) return std::optional<std::string>{};
  return std::optional<std::string>{utf8_lossy(*read.value())};
}

// A failed read counts as no token here.
bool has_stored_refresh_token(os::CredentialStore& store) {
  auto read = read_stored_credential(store, kRefreshTokenTarget);
  return read.ok() && read.value().has_value();
}

void store_session(WebLink& link, const std::string& access_token,
                   const std::string& refresh_token) {
  // Written before session_mutex is taken, so a slow store does not hold up those who read the
  // tokens.
  auto written = link.credentials.write(kRefreshTokenTarget, kCredentialUser, refresh_token);
  std::string unsaved_because;
  if (!written) {
    unsaved_because = std::string(kStoreName) + " write failed: " + written.error_text();
    os::log_line("sign-in", unsaved_because + "; the sign-in lasts until the program ends");
  }
  int64_t now = std::max<int64_t>(0, link.unix_seconds());
  std::lock_guard lock(link.account.session_mutex);
  SessionTokens& t = link.account.tokens;
  t.access_token = access_token;
  // With the clock at 1000 the expiry is 1840: valid_token still gives the token at 1839 and no
  // longer at 1840.
  t.expiry = now + kAccessTokenLifetimeSecs;
  if (written) {
    // current_refresh_token prefers the copy in memory, so one left from an earlier refused write
    // would hide the token just stored.
    t.unsaved_refresh_token.reset();
    t.unsaved_because.clear();
  } else {
    t.unsaved_refresh_token = refresh_token;
    t.unsaved_because = std::move(unsaved_because);
  }
}

bool signed_in(WebLink& link) {
  {
    std::lock_guard lock(link.account.session_mutex);
    if (link.account.tokens.unsaved_refresh_token) return true;
  }
  return has_stored_refresh_token(link.credentials);
}

std::optional<std::string> session_only(WebLink& link) {
  std::lock_guard lock(link.account.session_mutex);
  const SessionTokens& t = link.account.tokens;
  if (!t.unsaved_refresh_token) return std::nullopt;
  return t.unsaved_because;
}

// The expiry may stay as it is: valid_token asks for a token first, so the next get_access_token
// goes on to refresh.
void drop_access_token(WebLink& link) {
  std::lock_guard lock(link.account.session_mutex);
  link.account.tokens.access_token.reset();
}

// Clears memory, then the store, then the cached copies. session_mutex is released before the
// store and the cache lock are touched, so the two locks are never nested here.
void clear_session(WebLink& link) {
  {
    std::lock_guard lock(link.account.session_mutex);
    SessionTokens& t = link.account.tokens;
    t.access_token.reset();
    t.unsaved_refresh_token.reset();
    t.unsaved_because.clear();
    t.user.reset();
  }
  (void)link.credentials.remove(kRefreshTokenTarget);  // a failure is ignored
  std::unique_lock cache(link.account.api_cache_lock);
  std::error_code ec;
  std::filesystem::remove_all(link.account.api_cache_dir, ec);
  // The folder is made again so that later writers find it in place, though empty. The error code
  // keeps both file calls from throwing; a failure leaves the session cleared all the same.
  std::filesystem::create_directories(link.account.api_cache_dir, ec);
}

void note_signed_in_user(WebLink& link, const nlohmann::json& status) {
  // The contains test has to come first: operator[] on a const JSON object must not be given a
  // missing key.
  if (!status.is_object() || !status.contains("user")) return;
  const nlohmann::json& user = status["user"];
  // Stays empty when "user" is null, and the assignment at the end then forgets the earlier user.
  std::optional<SignedInUser> seen;
  if (user.is_object()) {
    auto text = [&](const char* key) -> std::optional<std::string> {
      auto it = user.find(key);
      if (it == user.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    seen = SignedInUser{text("username"), text("email"), text("name")};
  } else if (!user.is_null()) {
    return;
  }
  std::lock_guard lock(link.account.session_mutex);
  link.account.tokens.user = std::move(seen);
}

std::optional<SignedInUser> signed_in_user(WebLink& link) {
  std::lock_guard lock(link.account.session_mutex);
  return link.account.tokens.user;
}

namespace {

std::optional<std::string> valid_token(WebLink& link) {
  int64_t now = std::max<int64_t>(0, link.unix_seconds());
  std::lock_guard lock(link.account.session_mutex);
  const SessionTokens& t = link.account.tokens;
  if (t.access_token && now < t.expiry) return t.access_token;
  return std::nullopt;
}

TokenOutcome failed(WebsiteError::Kind kind, std::string text) {
  return TokenOutcome{TokenOutcome::Failed, {}, WebsiteError{kind, std::move(text)}};
}

// This run's refresh token when the store refused it, else the stored one.
Result<std::optional<std::string>> current_refresh_token(WebLink& link) {
  {
    std::lock_guard lock(link.account.session_mutex);
    if (link.account.tokens.unsaved_refresh_token) return link.account.tokens.unsaved_refresh_token;
  }
  return read_stored_credential(link.credentials, kRefreshTokenTarget);
}

// Call it with refresh_lock held and session_mutex free, since the helpers used here take
// session_mutex themselves. None means there is no session to renew; Failed means the renewal did
// not work but the session was not cleared.
TokenOutcome refresh_locked(WebLink& link, std::stop_token stop) {
  auto stored = current_refresh_token(link);
  if (!stored) return failed(WebsiteError::Other, stored.error_text());
  if (!stored.value()) return TokenOutcome{TokenOutcome::None, {}, {}};

  nlohmann::json body = nlohmann::json::object();
  body["deviceId"] = link.account.device_id;
  body["refreshToken"] = *stored.value();
  // The `replace` handler makes dump write a substitute for invalid UTF-8 where the default one
  // would throw.
  WebsiteOutcome outcome =
      call_website(link, "POST", "/api/desktop/auth/refresh", json_headers(),
                   body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                   std::nullopt, stop);
  if (stop.stop_requested()) return failed(WebsiteError::Other, "the request was cancelled");
  if (auto* error = std::get_if<WebsiteError>(&outcome))
    return TokenOutcome{TokenOutcome::Failed, {}, *error};

  auto& answer = std::get<WebsiteAnswer>(outcome);
  nlohmann::json json = os::parse_json_or_null(answer.body);
  if (answer.status == 200) {
    auto* access = string_member(json, "accessToken");
    auto* refresh = string_member(json, "refreshToken");
    if (!access || !refresh) return failed(WebsiteError::Other, "refresh response is missing tokens");
    std::string token = access->get<std::string>();
    store_session(link, token, refresh->get<std::string>());
    return TokenOutcome{TokenOutcome::Token, token, {}};
  }
  if (answer.status == 401 || answer.status == 403) {
    if (auto* code = string_member(json, "code")) {
      const std::string& c = code->get_ref<const std::string&>();
      // These three codes end the session on this device too. Any other 401 or 403 keeps it, so a
      // later call can try again.
      if (c == "account_disabled" || c == "desktop_signed_out" || c == "email_blocked") {
        clear_session(link);
        return TokenOutcome{TokenOutcome::None, {}, {}};
      }
    }
    // The service was reached and refused: that is not being offline. The
    // session stays, and callers go on without a token.
    return failed(WebsiteError::Other, "sign-in check answered " + http_status_text(answer.status));
  }
  // A server error is reported as Offline, unlike the refusals above and the other statuses below.
  if (answer.status >= 500 && answer.status <= 599)
    return failed(WebsiteError::Offline, "sign-in check answered " + http_status_text(answer.status));
  return failed(WebsiteError::Other, "refresh failed: " + http_status_text(answer.status));
}

}  // namespace

TokenOutcome get_access_token(WebLink& link, std::stop_token stop) {
  if (auto token = valid_token(link)) return TokenOutcome{TokenOutcome::Token, *token, {}};
  if (!link.account.refresh_lock.lock(stop))
    return failed(WebsiteError::Other, "the request was cancelled");
  // Unlocks on every way out, exceptions included; a missed unlock would block all later tickets.
  struct Release {
    FifoLock& lock;
    ~Release() { lock.unlock(); }
  } release{link.account.refresh_lock};
  if (auto token = valid_token(link)) return TokenOutcome{TokenOutcome::Token, *token, {}};
  return refresh_locked(link, stop);
}

void sign_out(WebLink& link) {
  // Asked for before the clearing, because the logout call needs an access token and a renewal
  // needs the refresh token. Without a token the web service is not told.
  TokenOutcome token = get_access_token(link);
  if (token.kind == TokenOutcome::Token)
    (void)call_website(link, "POST", "/api/desktop/auth/logout", json_headers(), "{}", token.token);
  clear_session(link);
}

}  // namespace vt::app
