#include "app/account/sign_in.h"

#include <openssl/sha.h>
#include <unistd.h>

#include <array>
#include <asio.hpp>
#include <list>
#include <cstdlib>
#include <cctype>

#include "app/http/url_decoding.h"
#include "app/account/website.h"
#include "os/json_values.h"
#include "os/loopback_server.h"
#include "os/random.h"
#include "os/strict_json.h"
#include "os/thread.h"

namespace vt::app {

// `io` must stay declared before the acceptor, which is built on it and has to be destroyed first.
// It is shared so that the cancel callback can hold the loop beyond the listener's life.
struct LoopbackListener::Impl {
  std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>();
  asio::ip::tcp::acceptor acceptor{*io};
};

LoopbackListener::LoopbackListener() : impl(std::make_unique<Impl>()) {}
// Defaulted here, where Impl is a complete type, as the unique_ptr needs that to delete it.
LoopbackListener::~LoopbackListener() = default;

// Port 0 lets the system choose a free port, which port() then reads back. Once listen succeeds
// the system queues connections, so a browser that comes before wait_for_callback runs is still
// served. The first step that fails skips the rest and gives its error.
Result<std::unique_ptr<LoopbackListener>> LoopbackListener::bind() {
  std::unique_ptr<LoopbackListener> l(new LoopbackListener());
  asio::error_code ec;
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  l->impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) l->impl->acceptor.bind(endpoint, ec);
  if (!ec) l->impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error{"loopback: " + ec.message()};
  return l;
}

uint16_t LoopbackListener::port() const {
  asio::error_code ec;
  // If the endpoint cannot be read, asio gives a default one, so the result is 0.
  return impl->acceptor.local_endpoint(ec).port();
}

// Base64 with the URL alphabet and no padding. Three bytes become four characters, a rest of one
// byte two, a rest of two bytes three: "Man" gives "TWFu", "Ma" gives "TWE" and "M" gives "TQ".
std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  // Goes through uint8_t because char may be signed: a byte from 0x80 up would otherwise spread
  // its sign over the other bits of `v`.
  auto at = [&](size_t k) { return uint32_t(uint8_t(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (bytes.size() - i == 1) {
    uint32_t v = at(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// 48 bytes divide evenly by three and give 64 characters, within the 43 to 128 that PKCE allows
// for a verifier.
std::string make_code_verifier() {
  std::array<uint8_t, 48> bytes{};
  os::secure_random_bytes(bytes);
  return base64url(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Hashes the verifier's text, not the random bytes behind it, as PKCE's S256 method asks. The
// 32-byte digest becomes 43 characters: ten groups of four, then three for the last two bytes.
std::string code_challenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

namespace {

constexpr std::string_view kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Keep the page self-contained: the listener closes right after sending it, so a stylesheet or
// image fetched from the same port would not load.
constexpr std::string_view kSignedInPage =
    "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
    "<title>Vantz Tolve DJ</title></head>"
    "<body style=\"margin:0;min-height:100vh;display:flex;align-items:center;"
    "justify-content:center;font:17px/1.5 system-ui,-apple-system,'Segoe UI',sans-serif;"
    "background:#0b0b0b;color:#f2efe9\">"
    "<div style=\"max-width:420px;padding:28px;border:1px solid #2c2a26;border-radius:14px;"
    "background:#151412;text-align:center\">"
    "<h1 style=\"font-size:22px;color:#d8a93b;margin:0 0 8px\">Signed in to Vantz Tolve DJ</h1>"
    "<p style=\"margin:0\">Go back to the app. You can close this tab.</p>"
    "</div></body></html>\n";

// The code of a request that passes every check, else nothing.
std::optional<std::string> callback_code(std::string_view raw, const std::string& request_id) {
  // The views below all point into this copy, so it has to live until the code is returned by
  // value.
  std::string text = utf8_lossy(raw);
  std::string_view line(text);
  // The request line is all that counts here. "GET /callback?code=abc&state=r1 HTTP/1.1" splits
  // into three words, the second gives the path "/callback" and its two parameters, and "abc" is
  // returned if request_id is "r1".
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  if (words.size() < 2 || words[0] != "GET") return std::nullopt;
  std::string_view target = words[1];
  if (!target.starts_with('/')) return std::nullopt;
  target = target.substr(0, target.find('#'));
  size_t q = target.find('?');
  // Without a '?' q is npos and the path is the whole target, so the test for q below is what
  // turns away a bare "/callback".
  std::string_view path = target.substr(0, q);
  if (path != "/callback" || q == std::string_view::npos) return std::nullopt;
  auto params = parse_query_params(target.substr(q + 1));
  auto code = params.find("code");
  auto state = params.find("state");
  // The state has to repeat the request id the web service gave for this sign-in; a callback that
  // belongs to another one is turned away.
  if (code == params.end() || state == params.end() || state->second != request_id)
    return std::nullopt;
  return code->second;
}

// The Host header's value of a head; empty when it has none.
std::string_view host_of(std::string_view head) {
  // Starts at the first line break and so skips the request line. The loop has no step of its own:
  // `at` moves on inside the body, ahead of each `continue`.
  for (size_t at = head.find('\n'); at != std::string_view::npos;) {
    size_t next = head.find('\n', at + 1);
    std::string_view line = head.substr(at + 1, next == std::string_view::npos ? std::string_view::npos : next - at - 1);
    at = next;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() < 5 || line[4] != ':') continue;
    bool host = true;
    for (size_t i = 0; i < 4; ++i) host = host && std::tolower(static_cast<unsigned char>(line[i])) == "host"[i];
    if (!host) continue;
    std::string_view value = line.substr(5);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return value;
  }
  return {};
}

// Whether the bytes hold a whole head (up to its empty line).
bool head_complete(std::string_view bytes) {
  // Bare line feeds are accepted as well, in step with the line readers above, which treat the
  // carriage return as optional.
  return bytes.find("\r\n\r\n") != std::string_view::npos || bytes.find("\n\n") != std::string_view::npos;
}

// A head larger than this is judged as it stands.
constexpr size_t kMaxCallbackHead = 64 * 1024;
// Connections read at once; a newcomer past this closes the oldest.
constexpr size_t kMaxCallbackConnections = 16;

// Waits for the callback, the time-out or the cancel, whichever is first.
// Gives the code, or the failure text ("cancelled" for a cancel).
struct LoopbackOutcome {
  // Set on success alone; without it `failure` holds the reason.
  std::optional<std::string> code;
  std::string failure;
};

// One browser connection: its head is read (across as many segments as it
// comes in) for at most 10 s, beside any others.
struct CallbackConnection {
  explicit CallbackConnection(asio::io_context& io) : socket(io), limit(io) {}
  asio::ip::tcp::socket socket;
  asio::steady_timer limit;
  std::array<char, 8192> buffer{};
  std::string head;
  // Set once the connection is closed, so a read still pending on it does nothing when it
  // completes.
  bool judged = false;
};

// Runs the loop on the calling thread and returns once `finish` has stopped it. All handlers run
// on that one thread, so the locals they share by reference need no lock. Whichever of callback,
// time-out, cancel or accept error reaches `finish` first settles the outcome.
LoopbackOutcome wait_for_callback(SignInTask& task) {
  auto io = task.listener->impl->io;
  auto& acceptor = task.listener->impl->acceptor;
  const uint16_t port = task.listener->port();
  LoopbackOutcome outcome;
  bool finished = false;
  asio::steady_timer deadline(*io, task.timeout);
  std::list<std::shared_ptr<CallbackConnection>> open;

  // Takes the pointer by value on purpose: `finish` passes open.front(), and a reference to that
  // element would dangle while `remove` erases it.
  auto close = [&](std::shared_ptr<CallbackConnection> c) {
    asio::error_code ignored;
    c->judged = true;
    c->limit.cancel();
    c->socket.close(ignored);
    open.remove(c);
  };
  auto finish = [&](std::optional<std::string> code, std::string failure) {
    // Later calls change nothing, so a time-out right after a good callback cannot overwrite the
    // code.
    if (finished) return;
    finished = true;
    outcome.code = std::move(code);
    outcome.failure = std::move(failure);
    asio::error_code ignored;
    acceptor.close(ignored);
    while (!open.empty()) close(open.front());
    deadline.cancel();
    io->stop();
  };

  deadline.async_wait([&](const asio::error_code& ec) {
    // Cancelling the timer also calls this handler, but with an error set; that is not a time-out.
    if (!ec) finish(std::nullopt, "Sign-in timed out. Try again.");
  });
  // The sender may end on another thread: hop onto our loop. The handler
  // holds the loop alive; it only runs while this function runs it.
  task.cancel.on_end([io, &finish] {
    asio::post(*io, [&finish] { finish(std::nullopt, "cancelled"); });
  });

  // Only a request that names this listener counts: a page elsewhere that
  // reaches the port under a name of its own (DNS rebinding) does not.
  auto judge = [&](const std::shared_ptr<CallbackConnection>& c, bool whole) {
    if (c->judged) return;
    asio::error_code ignored;
    std::optional<std::string> code;
    // A head that was cut off or came too slowly is not looked at and gets the 404.
    if (whole && os::names_loopback_server(host_of(c->head), "127.0.0.1", port, {}))
      code = callback_code(c->head, task.request_id);
    // A refused request closes its own connection and the wait goes on, so a browser asking for an
    // icon or a stray local request does not end the sign-in.
    if (!code) {
      asio::write(c->socket, asio::buffer(kNotFound), ignored);
      close(c);
      return;
    }
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
        std::to_string(kSignedInPage.size()) +
        "\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n";
    head += kSignedInPage;
    // Written before `finish`, which stops the loop and closes what is still open.
    asio::write(c->socket, asio::buffer(head), ignored);
    c->socket.shutdown(asio::socket_base::shutdown_send, ignored);
    close(c);
    finish(std::move(code), {});
  };
  // Held in a named std::function so that the lambda can call itself for the next segment. Each
  // pending read captures `c`, which keeps the socket and its buffer alive until the read
  // completes.
  std::function<void(std::shared_ptr<CallbackConnection>)> read_more = [&](std::shared_ptr<CallbackConnection> c) {
    c->socket.async_read_some(asio::buffer(c->buffer), [&, c](const asio::error_code& e, size_t n) {
      if (finished || c->judged) return;
      // A failure before the head is whole counts as an empty request.
      if (e) return judge(c, false);
      c->head.append(c->buffer.data(), n);
      // Searches the collected head, not the newest segment, so an empty line split between two
      // segments is found. The size test follows the append, so a head can reach 65,535 + 8,192
      // bytes before it is judged.
      if (head_complete(c->head) || c->head.size() >= kMaxCallbackHead) return judge(c, true);
      read_more(c);
    });
  };
  std::function<void()> accept_next = [&] {
    if (finished) return;
    auto c = std::make_shared<CallbackConnection>(*io);
    // One accept is pending at a time; the handler asks for the next after setting up this one. A
    // failed accept ends the whole sign-in with the system's error text.
    acceptor.async_accept(c->socket, [&, c](const asio::error_code& ec) {
      if (finished) return;
      if (ec) {
        finish(std::nullopt, ec.message());
        return;
      }
      // With 16 open the front one, which came first, gets a 404 and leaves; the newcomer then
      // makes 16 again.
      if (open.size() >= kMaxCallbackConnections) judge(open.front(), false);
      open.push_back(c);
      c->limit.expires_after(std::chrono::seconds(10));
      // Armed once per connection and not renewed by incoming bytes, so a client that sends its
      // head drop by drop is also cut off after 10 s.
      c->limit.async_wait([&, c](const asio::error_code& e) {
        if (!e && !finished) judge(c, false);
      });
      read_more(c);
      accept_next();
    });
  };
  accept_next();
  io->run();
  return outcome;
}

}  // namespace

std::string debug_website_error(const WebsiteError& error) {
  std::string out = website_error_name(error.kind);
  out += "(\"";
  for (unsigned char c : error.text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 32 || c == 127) {
          char esc[12];
          snprintf(esc, sizeof esc, "\\u{%x}", c);
          out += esc;
        } else {
          out += char(c);
        }
    }
  }
  out += "\")";
  return out;
}

namespace {

// Gives a pointer into `j`, valid while `j` lives; null when the member is missing or not a
// string.
const nlohmann::json* string_member(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? &*it : nullptr;
}

// Exchanges the one-time code; nothing on success, else the failure text.
std::optional<std::string> exchange_code(WebLink& link, const std::string& code,
                                         const std::string& verifier) {
  nlohmann::json body = nlohmann::json::object();
  body["code"] = code;
  // The web service has seen just the verifier's hash so far. Sending the verifier now shows that
  // the code is being redeemed by the program that began the sign-in.
  body["codeVerifier"] = verifier;
  body["deviceId"] = link.account.device_id;
  WebsiteOutcome outcome =
      call_website(link, "POST", "/api/desktop/auth/token", json_headers(),
                   body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                   std::nullopt);
  if (auto* error = std::get_if<WebsiteError>(&outcome)) return debug_website_error(*error);
  auto& answer = std::get<WebsiteAnswer>(outcome);
  nlohmann::json json = os::parse_json_or_null(answer.body);
  if (answer.status == 200) {
    auto* access = string_member(json, "accessToken");
    auto* refresh = string_member(json, "refreshToken");
    if (!access || !refresh) return std::string("Sign-in response is missing tokens");
    store_session(link, access->get<std::string>(), refresh->get<std::string>());
    return std::nullopt;
  }
  // The service's own text is preferred. An unreadable body parses to null, has no such member and
  // ends in the general message.
  if (auto* error = string_member(json, "error")) return error->get<std::string>();
  return std::string("Sign-in failed");
}

}  // namespace

// Blocks until the sign-in is settled, then publishes the result. `active` stays true during the
// exchange as well, so a begin_sign_in in that time returns the running sign-in and starts no
// second one.
void run_sign_in_loopback(WebLink& link, SignInTask task) {
  LoopbackOutcome waited = wait_for_callback(task);
  task.listener.reset();  // the port closes before the exchange
  std::optional<std::string> failure;
  if (waited.code)
    failure = exchange_code(link, *waited.code, task.verifier);
  else
    failure = waited.failure;
  bool success = !failure;
  {
    std::lock_guard lock(link.account.sign_in_mutex);
    SignInState& s = link.account.sign_in;
    s.active = false;
    // A cancel was the user's own wish and leaves no error to show.
    s.error = (!failure || *failure == "cancelled") ? std::nullopt : failure;
  }
  // Called after the mutex is released, so the hook may read the sign-in state itself.
  if (success && link.bring_main_window_forward) link.bring_main_window_forward();
}

SignInSpawner detached_sign_in_spawner() {
  return [](std::function<void()> body) {
    // `body` is not moved, because the line below still needs it if no thread starts. In that case
    // the spawner returns only when the sign-in is over.
    auto started = os::spawn_detached({"sign-in loopback"}, body);
    if (!started) body();  // no thread to be had: run it here rather than lose it
  };
}

nlohmann::json sign_in_status_json(const SignInState& s) {
  nlohmann::json j = nlohmann::json::object();
  j["active"] = s.active;
  j["userCode"] = os::or_null(s.user_code);
  j["approveUrl"] = os::or_null(s.approve_url);
  j["error"] = os::or_null(s.error);
  j["browserOpened"] = s.browser_opened;
  return j;
}

nlohmann::json auth_status_json(WebLink& link) {
  SignInState copy;
  {
    // Copied out so that the mutex is free during signed_in, which may have to ask the secret
    // store.
    std::lock_guard lock(link.account.sign_in_mutex);
    copy = link.account.sign_in;
  }
  nlohmann::json j = nlohmann::json::object();
  j["signIn"] = sign_in_status_json(copy);
  j["signedIn"] = signed_in(link);
  j["sessionOnly"] = session_only(link).has_value();
  j["user"] = signed_in_user_json(signed_in_user(link));
  return j;
}

// No user gives null. Otherwise all three keys are present, and a name the service left out is
// null.
nlohmann::json signed_in_user_json(const std::optional<SignedInUser>& user) {
  if (!user) return nullptr;
  auto text = [](const std::optional<std::string>& t) { return t ? nlohmann::json(*t) : nlohmann::json(nullptr); };
  nlohmann::json j = nlohmann::json::object();
  j["email"] = text(user->email);
  j["name"] = text(user->name);
  j["username"] = text(user->username);
  return j;
}

namespace {

std::string device_name() {
  // Zero-filled, and gethostname is given one byte less than its size, so the text is terminated
  // even when a long name is cut at 255 characters.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0 && host[0]) return host;
  return "Linux PC";
}

// Puts the failure in the shared state, where auth_status_json finds it, and returns it to the
// caller too. `active` is still false at this stage and stays so.
Error start_failure(WebLink& link, std::string text) {
  std::lock_guard lock(link.account.sign_in_mutex);
  link.account.sign_in.error = text;
  return Error{std::move(text)};
}

}  // namespace

// The order matters: the listener comes first because its port goes into the redirect address, and
// the state is published before the task starts. sign_in_start_mutex is held throughout, network
// call included, with the other mutexes taken briefly inside it.
Result<SignInState> begin_sign_in(WebLink& link, const SignInSpawner& spawn) {
  // One start at a time, so two quick clicks cannot start two sign-ins.
  std::lock_guard starting(link.account.sign_in_start_mutex);
  {
    std::lock_guard lock(link.account.sign_in_mutex);
    // A second start gets the running sign-in's code and address back, not an error.
    if (link.account.sign_in.active) return link.account.sign_in;
  }
  auto listener = LoopbackListener::bind();
  if (!listener) return start_failure(link, listener.error_text());
  std::string verifier = make_code_verifier();

  nlohmann::json body = nlohmann::json::object();
  body["codeChallenge"] = code_challenge(verifier);
  body["codeChallengeMethod"] = "S256";
  // Must agree with the receiving side: `judge` expects this address and port in the Host header,
  // and callback_code accepts no path but "/callback".
  body["redirectUri"] = "http://127.0.0.1:" + std::to_string((*listener)->port()) + "/callback";
  body["deviceId"] = link.account.device_id;
  body["deviceName"] = device_name();
  WebsiteOutcome outcome =
      call_website(link, "POST", "/api/desktop/auth/start", json_headers(),
                   body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                   std::nullopt);
  if (auto* error = std::get_if<WebsiteError>(&outcome))
    return start_failure(link, error->kind == WebsiteError::Offline
                                   ? "You're offline. Connect to the internet to sign in."
                                   : error->text);
  auto& answer = std::get<WebsiteAnswer>(outcome);
  nlohmann::json json = os::parse_json_or_null(answer.body);
  if (answer.status != 200) {
    auto* error = string_member(json, "error");
    return start_failure(link, error ? error->get<std::string>() : "Could not start sign-in");
  }
  auto* request_id = string_member(json, "requestId");
  auto* approve = string_member(json, "approveUrl");
  // The address must lie below the origin: a bare prefix test would let
  // "https://vantztolve.example.evil.net" pass for "https://vantztolve.example".
  if (!approve || !approve->get_ref<const std::string&>().starts_with(link.origin + "/"))
    return start_failure(link, "Unexpected sign-in address from the server");
  std::optional<std::string> user_code;
  if (auto* code = string_member(json, "userCode")) user_code = code->get<std::string>();
  int64_t timeout_secs = 600;
  if (json.is_object() && json.contains("expiresIn")) {
    const auto& e = json["expiresIn"];
    // Capped at a day while still unsigned, so a huge number cannot turn negative in the cast:
    // 200000 becomes 86400. A negative number or a fraction keeps the 600 s default.
    if (e.is_number_unsigned()) timeout_secs = int64_t(std::min<uint64_t>(e.get<uint64_t>(), 86400));
    else if (e.is_number_integer() && e.get<int64_t>() >= 0) timeout_secs = e.get<int64_t>();
  }

  // The sender is in its slot before the browser opens. A cancel that comes before the task waits
  // is not lost: the signal stays ended, and on_end then runs its callback at once.
  auto [sender, receiver] = OneShot::make();
  {
    std::lock_guard lock(link.account.cancel_mutex);
    link.account.cancel_slot = std::move(sender);  // an older sender is dropped
  }
  std::string approve_url = approve->get<std::string>();
  // A browser that does not open is no failure: browser_opened reports it, and the address stays
  // in the state for the user to open by hand.
  bool opened = link.open_in_browser ? link.open_in_browser(approve_url) : false;
  SignInState state;
  {
    std::lock_guard lock(link.account.sign_in_mutex);
    SignInState& s = link.account.sign_in;
    s.active = true;
    s.user_code = user_code;
    s.approve_url = approve_url;
    s.error.reset();
    s.browser_opened = opened;
    // The caller gets this copy, since the task may change the shared state as soon as it is
    // spawned.
    state = s;
  }
  // SignInTask cannot be copied, but a std::function needs a callable that can; the shared pointer
  // makes the lambda copyable.
  auto task = std::make_shared<SignInTask>(SignInTask{
      std::move(*listener), request_id ? request_id->get<std::string>() : std::string(),
      std::move(verifier), std::chrono::seconds(timeout_secs), std::move(receiver)});
  // sign_in_mutex must be free here: a spawner may run the body on this very thread, and
  // run_sign_in_loopback locks it. `link` is captured by reference and has to outlive the task.
  spawn([&link, task] { run_sign_in_loopback(link, std::move(*task)); });
  return state;
}

// Takes the sender out under the lock and sends after it, so the callback does not run with
// cancel_mutex held. A second cancel finds the slot empty. The state is not touched here:
// run_sign_in_loopback clears `active` once its loop has ended. A cancel that comes during the
// code exchange no longer stops it.
void cancel_sign_in(WebLink& link) {
  std::unique_ptr<OneShot::Sender> sender;
  {
    std::lock_guard lock(link.account.cancel_mutex);
    sender = std::move(link.account.cancel_slot);
  }
  if (sender) sender->send();
}

}  // namespace vt::app
