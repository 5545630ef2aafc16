#include "tools/vt-webservice/web_service.h"

#include <httplib.h>
#include <openssl/sha.h>

#include <array>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "os/random.h"
#include "os/strict_json.h"

#ifndef VT_WEBSERVICE_FIXTURES
#define VT_WEBSERVICE_FIXTURES "fixtures"
#endif

namespace vt::webservice {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

std::string random_hex(size_t bytes) {
  std::vector<uint8_t> raw(bytes);
  os::secure_random_bytes(raw);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : raw) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string base64url(const unsigned char* data, size_t n) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = uint32_t(data[i]) << 16;
    if (i + 1 < n) v |= uint32_t(data[i + 1]) << 8;
    if (i + 2 < n) v |= data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (i + 1 < n) out += kAlphabet[(v >> 6) & 63];
    if (i + 2 < n) out += kAlphabet[v & 63];
  }
  return out;
}

std::string s256(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url(digest, sizeof digest);
}

std::string html_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

bool safe_id(const std::string& id) {
  if (id.empty() || id.size() > 100) return false;
  for (char c : id)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
  return true;
}

void send_json(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void send_error(httplib::Response& res, int status, const std::string& error,
                const std::string& code = {}) {
  json body = {{"error", error}};
  if (!code.empty()) body["code"] = code;
  send_json(res, status, body);
}

}  // namespace

struct WebService::Impl {
  WebService* owner_ = nullptr;
  httplib::Server server;
  std::filesystem::path fixtures;
  std::chrono::seconds lifetime;

  struct PendingSignIn {
    std::string challenge, redirect_uri, device_id, user_code;
    std::string code;  // set once approved
    Clock::time_point expires;
  };
  struct Session {
    std::string device_id;
    std::string refresh_token;
  };
  struct AccessToken {
    std::string session;
    Clock::time_point expires;
  };

  mutable std::mutex mutex;
  std::map<std::string, PendingSignIn> sign_ins;  // by request id
  std::map<std::string, std::string> codes;       // code -> request id
  std::map<std::string, Session> sessions;        // by session id
  std::map<std::string, std::string> refresh;     // refresh token -> session id
  std::map<std::string, AccessToken> access;      // access token -> its session

  std::optional<std::string> fixture(const std::string& name) const {
    std::ifstream in(fixtures / name, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  json issue_tokens_locked(std::string session_id) {  // a copy: the old entry goes
    Session& s = sessions[session_id];
    if (!s.refresh_token.empty()) refresh.erase(s.refresh_token);
    s.refresh_token = "rt-" + random_hex(24);
    refresh[s.refresh_token] = session_id;
    std::string token = "at-" + random_hex(24);
    access[token] = AccessToken{session_id, Clock::now() + lifetime};
    return {{"accessToken", token}, {"refreshToken", s.refresh_token}};
  }

  void end_session_locked(const std::string& session_id) {
    auto it = sessions.find(session_id);
    if (it == sessions.end()) return;
    refresh.erase(it->second.refresh_token);
    for (auto a = access.begin(); a != access.end();)
      a = a->second.session == session_id ? access.erase(a) : std::next(a);
    sessions.erase(it);
  }

  // The session of the request's bearer token, or an answer already sent.
  std::optional<std::string> authorise(const httplib::Request& req, httplib::Response& res) {
    std::string auth = req.get_header_value("Authorization");
    if (!auth.starts_with("Bearer ")) {
      send_error(res, 401, "Sign in to continue.", "unauthorized");
      return std::nullopt;
    }
    std::lock_guard lock(mutex);
    auto it = access.find(auth.substr(7));
    if (it == access.end() || Clock::now() >= it->second.expires) {
      send_error(res, 401, "Your session token has expired.", "desktop_token_expired");
      return std::nullopt;
    }
    return it->second.session;
  }

  void serve_fixture(httplib::Response& res, const std::string& name) {
    if (auto body = fixture(name))
      res.set_content(*body, "application/json");
    else
      send_error(res, 404, "Not found");
  }

  void routes(const std::string& origin);
};

void WebService::Impl::routes(const std::string& origin) {
  server.Post("/api/desktop/auth/start", [this, origin](const httplib::Request& req,
                                                        httplib::Response& res) {
    json body = os::parse_json_or_null(req.body);
    auto text = [&](const char* key) {
      return body.is_object() && body.contains(key) && body[key].is_string()
                 ? body[key].get<std::string>()
                 : std::string();
    };
    std::string challenge = text("codeChallenge"), redirect = text("redirectUri");
    if (challenge.size() != 43 || text("codeChallengeMethod") != "S256")
      return send_error(res, 400, "A S256 code challenge is required.");
    if (!redirect.starts_with("http://127.0.0.1:") || !redirect.ends_with("/callback"))
      return send_error(res, 400, "The redirect address must be a loopback callback.");
    if (text("deviceId").empty()) return send_error(res, 400, "A device id is required.");
    std::string id = random_hex(16);
    std::string user_code = random_hex(2) + "-" + random_hex(2);
    for (char& c : user_code) c = char(std::toupper(static_cast<unsigned char>(c)));
    {
      std::lock_guard lock(mutex);
      sign_ins[id] = PendingSignIn{challenge, redirect, text("deviceId"), user_code, {},
                                   Clock::now() + std::chrono::minutes(10)};
    }
    send_json(res, 200,
              {{"requestId", id},
               {"approveUrl", origin + "/desktop/approve?request=" + id},
               {"expiresIn", 600},
               {"userCode", user_code}});
  });

  server.Get("/desktop/approve", [this](const httplib::Request& req, httplib::Response& res) {
    std::string id = req.get_param_value("request");
    std::string user_code;
    {
      std::lock_guard lock(mutex);
      auto it = sign_ins.find(id);
      if (it == sign_ins.end()) {
        res.status = 404;
        res.set_content("This sign-in request is unknown or has expired.", "text/plain");
        return;
      }
      user_code = it->second.user_code;
    }
    std::string page =
        "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<title>Approve sign-in</title></head><body style=\"font-family:sans-serif;"
        "background:#0b0b0b;color:#f2efe9;padding:40px\">"
        "<h1>Sign in to Vantz Tolve DJ</h1>"
        "<p>Local stand-in of the web service: approving signs this PC in as the local "
        "user.</p><p>Code shown in the app: <b>" +
        html_escape(user_code) +
        "</b></p><form method=\"post\" action=\"/desktop/approve\">"
        "<input type=\"hidden\" name=\"request\" value=\"" +
        html_escape(id) + "\"><button type=\"submit\">Approve</button></form></body></html>";
    res.set_content(page, "text/html; charset=utf-8");
  });

  server.Post("/desktop/approve", [this](const httplib::Request& req, httplib::Response& res) {
    std::string id = req.get_param_value("request");
    std::lock_guard lock(mutex);
    auto it = sign_ins.find(id);
    if (it == sign_ins.end() || Clock::now() >= it->second.expires) {
      res.status = 404;
      res.set_content("This sign-in request is unknown or has expired.", "text/plain");
      return;
    }
    if (it->second.code.empty()) {
      it->second.code = random_hex(16);
      codes[it->second.code] = id;
    }
    res.set_redirect(it->second.redirect_uri + "?code=" + it->second.code + "&state=" + id, 303);
  });

  server.Post("/api/desktop/auth/token", [this](const httplib::Request& req,
                                                httplib::Response& res) {
    json body = os::parse_json_or_null(req.body);
    if (!body.is_object() || !body.value("code", json()).is_string() ||
        !body.value("codeVerifier", json()).is_string())
      return send_error(res, 400, "code and codeVerifier are required.");
    std::lock_guard lock(mutex);
    auto code = codes.find(body["code"].get<std::string>());
    if (code == codes.end()) return send_error(res, 400, "This sign-in code is not valid.");
    std::string id = code->second;
    codes.erase(code);  // one use only
    auto it = sign_ins.find(id);
    if (it == sign_ins.end()) return send_error(res, 400, "This sign-in code is not valid.");
    PendingSignIn pending = it->second;
    sign_ins.erase(it);
    if (s256(body["codeVerifier"].get<std::string>()) != pending.challenge)
      return send_error(res, 400, "The code verifier does not match.");
    std::string session = random_hex(12);
    sessions[session] = Session{pending.device_id, {}};
    send_json(res, 200, issue_tokens_locked(session));
  });

  server.Post("/api/desktop/auth/refresh", [this](const httplib::Request& req,
                                                  httplib::Response& res) {
    owner_->refresh_requests_.fetch_add(1);
    json body = os::parse_json_or_null(req.body);
    std::string token = body.is_object() && body.value("refreshToken", json()).is_string()
                            ? body["refreshToken"].get<std::string>()
                            : std::string();
    std::lock_guard lock(mutex);
    auto it = refresh.find(token);
    if (it == refresh.end())
      return send_error(res, 401, "This PC was signed out.", "desktop_signed_out");
    send_json(res, 200, issue_tokens_locked(it->second));
  });

  server.Post("/api/desktop/auth/logout", [this](const httplib::Request& req,
                                                 httplib::Response& res) {
    owner_->logout_requests_.fetch_add(1);
    auto session = authorise(req, res);
    if (!session) return;
    std::lock_guard lock(mutex);
    end_session_locked(*session);
    send_json(res, 200, {{"ok", true}});
  });

  server.Get("/api/desktop/connectivity", [](const httplib::Request&, httplib::Response& res) {
    send_json(res, 200, {{"ok", true}});
  });

  server.Get("/api/online/status", [this](const httplib::Request& req, httplib::Response& res) {
    if (!authorise(req, res)) return;
    serve_fixture(res, "online-status.json");
  });

  auto catalogue = [this](const char* name) {
    return [this, name](const httplib::Request& req, httplib::Response& res) {
      if (!authorise(req, res)) return;
      serve_fixture(res, name);
    };
  };
  server.Get("/api/controllers/profiles", catalogue("profiles.json"));
  server.Get("/api/controllers/directory", catalogue("directory.json"));
  server.Get("/api/controllers/system/directory", catalogue("system-directory.json"));
  server.Get("/api/controllers/system/registry", catalogue("registry.json"));
  server.Get(R"(/api/controllers/profiles/([^/]+))",
             [this](const httplib::Request& req, httplib::Response& res) {
               if (!authorise(req, res)) return;
               std::string id = req.matches[1];
               if (!safe_id(id)) return send_error(res, 404, "Not found");
               serve_fixture(res, "profiles/" + id + ".json");
             });
  server.Get("/api/dj/workspace", [this](const httplib::Request& req, httplib::Response& res) {
    if (!authorise(req, res)) return;
    send_json(res, 200, json::object());
  });
  server.Post("/api/legal/accept", [this](const httplib::Request& req, httplib::Response& res) {
    if (!authorise(req, res)) return;
    send_json(res, 200, {{"ok", true}});
  });

  // Everything else below /api/ is unknown here.
  auto not_found = [](const httplib::Request&, httplib::Response& res) {
    send_error(res, 404, "Not found");
  };
  server.Get(R"(/api/.*)", not_found);
  server.Post(R"(/api/.*)", not_found);
}

WebService::WebService(Options options) : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
  impl_->fixtures = options_.fixtures.empty() ? default_fixtures() : options_.fixtures;
  impl_->lifetime = options_.access_token_lifetime;
  impl_->owner_ = this;
  impl_->server.set_payload_max_length(size_t(1) << 20);
}

WebService::~WebService() { stop(); }

bool WebService::start() {
  if (options_.port == 0)
    port_ = impl_->server.bind_to_any_port(options_.host);
  else
    port_ = impl_->server.bind_to_port(options_.host, options_.port) ? options_.port : -1;
  if (port_ <= 0) return false;
  impl_->routes(origin());
  thread_ = std::thread([this] { impl_->server.listen_after_bind(); });
  while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

void WebService::stop() {
  impl_->server.stop();
  if (thread_.joinable()) thread_.join();
}

std::string WebService::origin() const {
  return "http://" + options_.host + ":" + std::to_string(port_);
}

void WebService::expire_access_tokens() {
  std::lock_guard lock(impl_->mutex);
  impl_->access.clear();
}

size_t WebService::live_sessions() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->sessions.size();
}

std::filesystem::path default_fixtures() { return VT_WEBSERVICE_FIXTURES; }

}  // namespace vt::webservice
