/*
 * Answers the desktop program's HTTP requests from in-memory state, fixture files and a set of
 * per-feature stores. start() binds the port first, because the origin with the real port goes
 * into the manifests and routes, and only then registers the handlers and listens on a thread of
 * its own. A sign-in runs from auth/start through the approval page to auth/token, which opens a
 * session with an access and a refresh token; signed-in routes resolve the access token to that
 * session or its device before they do their work. Handlers can run at the same time, so sessions
 * and test data share one mutex, and methods ending in _locked expect the caller to hold it.
 * Routes below /test/ ask for no session and let tests steer or read the state.
 */
#include "tools/vt-webservice/web_service.h"

#include <httplib.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "os/random.h"
#include "tools/vt-webservice/cloud_drive.h"
#include "tools/vt-webservice/community_catalogue.h"
#include "tools/vt-webservice/controller_catalogue.h"
#include "tools/vt-webservice/controller_mappings.h"
#include "tools/vt-webservice/controller_reports.h"
#include "tools/vt-webservice/sample_library.h"
#include "tools/vt-webservice/studio_account.h"
#include "os/strict_json.h"

#ifndef VT_WEBSERVICE_FIXTURES
// Without a definition from the build, fixtures are looked up relative to the working directory of
// the process.
#define VT_WEBSERVICE_FIXTURES "fixtures"
#endif

namespace vt::webservice {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Each byte becomes two digits, high half first, so the text is twice as long as the argument: 16
// bytes give 32 characters, and a byte of 0xAF adds "af".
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

// Three bytes become four characters, and a shorter last group is written without "=" padding: one
// left-over byte gives two characters, two give three. The single byte 0xFF is placed as 0xFF0000,
// whose top six-bit groups are 63 and 48, so the result is "_w". A 32-byte digest has ten full
// groups and two bytes over, which makes 43 characters.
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

// Encodes the raw digest bytes, not their hex text, because the result is compared character by
// character with the challenge sent to auth/start. Its length of 43 is also what that route
// demands of a challenge.
std::string s256(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url(digest, sizeof digest);
}

// Single quotes pass unchanged, so the result belongs in element text or in double-quoted
// attributes, which is how the approval page uses it.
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

// Capital hex digits are refused. The hash serves as a map key, and sha256_hex and the test routes
// use lower case, so a capital spelling would be a different key for the same song.
bool is_sha256(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Gives the same 64 lower-case digits that is_sha256 accepts, so a hash computed from an uploaded
// song and one named in a JSON body find the same ai_songs entry.
std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Accepts 1 to 100 letters, digits, hyphens and underscores. Dots and slashes are refused, so an
// accepted id stays a single path component when it is joined to a fixture folder. The cast
// matters because isalnum is undefined for negative char values, which bytes above 127 can be.
bool safe_id(const std::string& id) {
  if (id.empty() || id.size() > 100) return false;
  for (char c : id)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
  return true;
}

// A package file of "downloads/": an id with dots inside, never first.
bool safe_package_name(const std::string& name) {
  // The dots are swapped only in a copy, so that safe_id can judge everything else in the name. It
  // also refuses an empty name, and it runs first, so front() is not called on empty text.
  // "app-1.2.bin" passes, while ".app" and "a/b" fail.
  std::string id = name;
  std::replace(id.begin(), id.end(), '.', '_');
  return safe_id(id) && name.front() != '.';
}

// The "sha256" of a JSON request body, or empty text.
std::string body_sha(const httplib::Request& req) {
  // With exceptions turned off, bad JSON parses to a discarded value, which is not an object. The
  // object test has to come before value(), which throws on other types; the null default then
  // lets one is_string() check cover both a missing and a mistyped key. The handlers below use the
  // same pattern.
  json body = json::parse(req.body, nullptr, false);
  std::string sha = body.is_object() && body.value("sha256", json()).is_string() ? body["sha256"].get<std::string>() : "";
  return is_sha256(sha) ? sha : std::string();
}

void send_json(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// Works byte by byte, so a character of several UTF-8 bytes becomes several escapes: "é" turns
// into "%C3%A9" and a space into "%20". Reading the bytes as unsigned keeps the shifted value a
// valid index into the digits.
std::string url_encode(const std::string& s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += char(c);
    else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The "code" key is left out when no code is given. Where it is sent, a client can tell apart
// answers with the same status, such as the 401 of an expired access token and the 401 of a
// refresh token that is no longer known.
void send_error(httplib::Response& res, int status, const std::string& error,
                const std::string& code = {}) {
  json body = {{"error", error}};
  if (!code.empty()) body["code"] = code;
  send_json(res, status, body);
}

}  // namespace

// Holds the server with the state its handlers capture through "this", so it must outlive the
// listener thread. owner_ points back to the WebService for its request counters and is set in
// that class's constructor.
struct WebService::Impl {
  WebService* owner_ = nullptr;
  httplib::Server server;
  std::filesystem::path fixtures;
  std::chrono::seconds lifetime;

  // Lives from auth/start until auth/token takes it out. Approval fills in the code, and the two
  // flags are handed to the account store at the token exchange, so they have to be set before
  // that.
  struct PendingSignIn {
    std::string challenge, redirect_uri, device_id, user_code;
    std::string code;  // set once approved
    Clock::time_point expires;
    bool admin = false;           // approved as the administrator
    bool past_first_run = false;  // a test's account that has closed the tour and first mix
  };
  // refresh_token is the session's only valid one and mirrors its key in the refresh map; change
  // both together, as issue_tokens_locked does.
  struct Session {
    std::string device_id;
    std::string refresh_token;
  };
  // Names its session by id, and several tokens may name the same one, because a refresh adds a
  // new access token without removing the earlier ones.
  struct AccessToken {
    std::string session;
    Clock::time_point expires;
  };

  // Not recursive: authorise() and device_of() lock it themselves, so handlers must call them
  // before taking the lock, or they would deadlock.
  mutable std::mutex mutex;
  std::map<std::string, PendingSignIn> sign_ins;  // by request id
  std::map<std::string, std::string> codes;       // code -> request id
  std::map<std::string, Session> sessions;        // by session id
  std::map<std::string, std::string> refresh;     // refresh token -> session id
  std::map<std::string, AccessToken> access;      // access token -> its session
  // The sample library's answer to a tree request: "ok", or a test's
  // "unavailable" (503) or "escaped" (403); one switch for the whole
  // stand-in, which the tests that use it own.
  std::string sample_library_state = "ok";
  std::vector<json> recording_usage;  // the reports received, oldest first
  std::map<std::string, json> calibrations;  // jog calibration overrides by package id
  std::vector<json> support_requests;        // oldest first
  std::vector<json> test_reports;            // controller test reports, oldest first
  // The controller catalogue and what accounts keep beside it.
  ControllerCatalogue catalogue;
  // The default values mean no interference, so storing a fresh CatalogueMode puts a device back
  // to normal.
  struct CatalogueMode {
    int delay_ms = 0;
    int status = 0;  // 401: every catalogue route refuses the session
    bool offline = false;
    // A test's own signed catalogue, served to this device in place of the carried one.
    std::shared_ptr<const ControllerCatalogue> catalogue;
  };
  std::map<std::string, CatalogueMode> catalogue_modes;  // by device id
  std::map<std::string, json> selections;         // device + "|" + package id -> selection
  CloudDrives drives;  // keyed by the signed-in device
  StudioAccounts accounts;  // likewise
  ControllerMappings mappings;  // likewise
  ControllerReports reports;    // likewise
  CommunityCatalogue community;  // likewise

  // AI stems: the service holds only the stems a test registered for a
  // song's SHA-256; it separates nothing itself.
  struct AiSong {
    std::map<std::string, std::string> stems;  // stem key -> the audio file's bytes
    std::string key_text;
  };
  // status is "ready" or "failed", chosen when the job is made; error is filled only for a failed
  // one.
  struct AiJob {
    std::string sha, status, error;
  };
  std::map<std::string, AiSong> ai_songs;  // by sha
  std::map<std::string, AiJob> ai_jobs;    // by job id
  std::map<std::string, int> ai_counts;    // requests by kind, for tests

  // The caller must have checked that the job exists, since the lookup would otherwise create an
  // empty one. Stems are read from the song on each call, so one registered after a ready job was
  // made still appears. They are listed in the fixed order below, and a stem registered under
  // another name is left out.
  json job_json_locked(const std::string& id) {
    const AiJob& job = ai_jobs[id];
    json stems = json::array();
    std::string key_text;
    if (auto song = ai_songs.find(job.sha); song != ai_songs.end() && job.status == "ready") {
      for (const char* k : {"vocals", "drums", "bass", "other"})
        if (song->second.stems.count(k)) stems.push_back(k);
      key_text = song->second.key_text;
    }
    return {{"id", id},
            {"status", job.status},
            {"stems", stems},
            {"errorMessage", job.error.empty() ? json() : json(job.error)},
            {"keyText", key_text.empty() ? json() : json(key_text)}};
  }
  // A finished job for a song: ready when its stems are registered.
  json new_job_locked(const std::string& sha) {
    // The outcome is settled here: registering stems later doesn't turn a failed job into a ready
    // one, and a new job is needed. A song counts as held once it has an entry in ai_songs, even
    // one without stems.
    std::string id = "job-" + random_hex(8);
    bool held = ai_songs.count(sha) > 0;
    ai_jobs[id] = AiJob{sha, held ? "ready" : "failed",
                        held ? std::string() : "The local stand-in of the web service makes no stems."};
    return job_json_locked(id);
  }
  void ai_stem_routes();
  void cloud_routes();
  void studio_routes();
  void controller_routes();
  void catalogue_routes();
  bool catalogue_switched_off(const std::string& device, httplib::Response& res);
  void serve_catalogue(const httplib::Request& req, httplib::Response& res, const std::string& api_path);
  void controller_mapping_routes();
  void controller_report_routes();
  void community_catalogue_routes();

  // The device of the request's session, or an answer already sent.
  std::optional<std::string> device_of(const httplib::Request& req, httplib::Response& res) {
    // authorise() lets go of the mutex before it is taken again here, so the session can end in
    // between. That gives an empty device id instead of nullopt, because callers take nullopt to
    // mean that an answer has already been sent.
    auto session = authorise(req, res);
    if (!session) return std::nullopt;
    std::lock_guard lock(mutex);
    auto it = sessions.find(*session);
    return it == sessions.end() ? std::string() : it->second.device_id;
  }

  std::optional<std::string> fixture(const std::string& name) const {
    // The file is read anew on each call, so an edited fixture shows without a restart. The name
    // is joined to the folder as given; callers that build it from a request have to restrict it
    // first, as the video route does with its pattern. A file that can't be opened gives nullopt.
    std::ifstream in(fixtures / name, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Rotates the refresh token: the previous one stops working as soon as its successor is made,
  // while earlier access tokens run on until they expire. A new session still has an empty
  // refresh_token, so there is nothing to remove. The lookup creates a missing session, so pass
  // only the id of one that exists.
  json issue_tokens_locked(std::string session_id) {  // a copy: the old entry goes
    Session& s = sessions[session_id];
    if (!s.refresh_token.empty()) refresh.erase(s.refresh_token);
    s.refresh_token = "rt-" + random_hex(24);
    refresh[s.refresh_token] = session_id;
    std::string token = "at-" + random_hex(24);
    access[token] = AccessToken{session_id, Clock::now() + lifetime};
    return {{"accessToken", token}, {"refreshToken", s.refresh_token}};
  }

  // Removes the session along with its refresh token and its access tokens; an unknown id changes
  // nothing. Access tokens are not indexed by session, hence the walk over the whole map, going on
  // from the iterator that erase() returns. Pass an id stored outside these maps, because their
  // entries are destroyed while it is still being compared.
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
    // A missing header reads as empty text and gets "unauthorized". A token that is unknown or
    // past its time gets "desktop_token_expired" instead, which covers tokens dropped by
    // expire_access_tokens() as well. "Bearer " has seven characters, hence substr(7), and a token
    // is already refused at the exact moment of its expiry.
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

  // "/downloads/windows/{channel}.json" by channel, made at start.
  std::map<std::string, std::string> manifests;
  // Filled together with manifests before the listener thread starts and only read afterwards, so
  // the download handlers take no lock.
  std::map<std::string, std::string> packages;  // by file name: what the manifests signed
  void make_manifests(const std::string& origin, const signing::SigningKey& key,
                      const std::filesystem::path& release_program);

  void routes(const std::string& origin);
};

// Each "downloads/{channel}.json" fixture names a release and its package
// file beside it; the manifest gets the package's address and signature.
void WebService::Impl::make_manifests(const std::string& origin, const signing::SigningKey& key,
                                      const std::filesystem::path& release_program) {
  // When a release program is given and can be read, its bytes stand in for the package of both
  // channels; the fixture still supplies the file name and version. Otherwise each channel uses
  // the package file named by its fixture.
  std::optional<std::string> program;
  if (!release_program.empty()) {
    std::ifstream in(release_program, std::ios::binary);
    if (in) program = std::string(std::istreambuf_iterator<char>(in), {});
  }
  for (const char* channel : {"stable", "beta"}) {
    auto text = fixture(std::string("downloads/") + channel + ".json");
    json release = text ? json::parse(*text, nullptr, false) : json();
    // A channel whose fixture is missing, is not valid JSON or names no package is skipped, and
    // its download address then answers 404 while the other channel still works.
    if (!release.is_object() || !release.value("package", json()).is_string()) continue;
    std::string name = release["package"].get<std::string>();
    std::string version = release.value("version", "");
    auto package = program ? program : fixture("downloads/" + name);
    if (!safe_package_name(name) || !package) continue;
    // The comment joins the time in Unix seconds, the file name and the version with tabs. It is
    // passed to the signing call together with the package bytes.
    std::string comment = "timestamp:" +
                          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count()) +
                          "\tfile:" + name + "\tversion:" + version;
    // "package" only tells this method which file to use, so it is removed before publishing. The
    // fixture's other fields go out as they are, apart from "platforms", which is set here.
    release.erase("package");
    release["platforms"] = {{"linux-x86_64",
                             {{"url", origin + "/downloads/packages/" + name},
                              {"signature", signing::signature_setting(key, *package, comment)}}}};
    manifests[channel] = release.dump(2);
    // The move comes last because the signature above reads the bytes. package is a copy of
    // program, so the second channel still finds the program intact.
    packages[name] = std::move(*package);
  }
}

void WebService::Impl::routes(const std::string& origin) {
  server.Post("/api/desktop/auth/start", [this, origin](const httplib::Request& req,
                                                        httplib::Response& res) {
    json body = os::parse_json_or_null(req.body);
    // A body that is not an object, a missing key and a value that is not text all come back as
    // empty text, so the checks below refuse them alike.
    auto text = [&](const char* key) {
      return body.is_object() && body.contains(key) && body[key].is_string()
                 ? body[key].get<std::string>()
                 : std::string();
    };
    std::string challenge = text("codeChallenge"), redirect = text("redirectUri");
    // A SHA-256 digest in unpadded base64url has 43 characters. Only the length is checked here; a
    // challenge with wrong content fails later, when auth/token compares it with the verifier's
    // hash.
    if (challenge.size() != 43 || text("codeChallengeMethod") != "S256")
      return send_error(res, 400, "A S256 code challenge is required.");
    if (!redirect.starts_with("http://127.0.0.1:") || !redirect.ends_with("/callback"))
      return send_error(res, 400, "The redirect address must be a loopback callback.");
    if (text("deviceId").empty()) return send_error(res, 400, "A device id is required.");
    std::string id = random_hex(16);
    // Two random bytes on each side of the hyphen, raised to capitals below, give a code such as
    // "3F9A-07C1" that a user can compare between the app and the approval page.
    std::string user_code = random_hex(2) + "-" + random_hex(2);
    for (char& c : user_code) c = char(std::toupper(static_cast<unsigned char>(c)));
    {
      std::lock_guard lock(mutex);
      // The ten minutes are the 600 seconds reported as expiresIn below, so change both together.
      // The empty braces leave the code unset, which marks the request as not yet approved.
      sign_ins[id] = PendingSignIn{challenge, redirect, text("deviceId"), user_code, {},
                                   Clock::now() + std::chrono::minutes(10)};
    }
    send_json(res, 200,
              {{"requestId", id},
               {"approveUrl", origin + "/desktop/approve?request=" + id},
               {"expiresIn", 600},
               {"userCode", user_code}});
  });

  // Showing the page approves nothing: it copies the user code under the lock and builds the form
  // without it. The hidden field carries the request id to the POST handler, and the second button
  // adds the administrator role.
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
        html_escape(id) + "\"><button type=\"submit\">Approve</button> <button type=\"submit\" name=\"role\" "
        "value=\"admin\">Approve as the administrator</button></form></body></html>";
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
    if (req.get_param_value("role") == "admin") it->second.admin = true;
    // Pressing Approve again reuses the code already issued, so a request has at most one valid
    // code and both redirects carry the same one.
    if (it->second.code.empty()) {
      it->second.code = random_hex(16);
      codes[it->second.code] = id;
    }
    // A 303 makes the browser fetch the callback with GET although the form was posted. The
    // request id goes back as "state", so the program can match the answer to the sign-in it
    // started.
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
    // The id is copied out because erasing the code destroys the entry it sits in. pending below
    // is a copy for the same reason.
    std::string id = code->second;
    codes.erase(code);  // one use only
    auto it = sign_ins.find(id);
    if (it == sign_ins.end()) return send_error(res, 400, "This sign-in code is not valid.");
    PendingSignIn pending = it->second;
    sign_ins.erase(it);
    // The code and the sign-in are already gone at this point, so a wrong verifier uses them up
    // and the user has to start again from auth/start. The session is created only after the
    // verifier matches.
    if (s256(body["codeVerifier"].get<std::string>()) != pending.challenge)
      return send_error(res, 400, "The code verifier does not match.");
    std::string session = random_hex(12);
    sessions[session] = Session{pending.device_id, {}};
    // Registers the account flags for the device before the tokens go out, so the first signed-in
    // request already finds them.
    accounts.sign_in(pending.device_id, pending.admin, pending.past_first_run);
    send_json(res, 200, issue_tokens_locked(session));
  });

  server.Post("/api/desktop/auth/refresh", [this](const httplib::Request& req,
                                                  httplib::Response& res) {
    // Counted before any check, so refused refreshes count as well.
    owner_->refresh_requests_.fetch_add(1);
    json body = os::parse_json_or_null(req.body);
    std::string token = body.is_object() && body.value("refreshToken", json()).is_string()
                            ? body["refreshToken"].get<std::string>()
                            : std::string();
    std::lock_guard lock(mutex);
    // Only the newest refresh token of a session is in this map. One already replaced, one of an
    // ended session and the empty text of an unreadable body all count as signed out.
    auto it = refresh.find(token);
    if (it == refresh.end())
      return send_error(res, 401, "This PC was signed out.", "desktop_signed_out");
    send_json(res, 200, issue_tokens_locked(it->second));
  });

  server.Post("/api/desktop/auth/logout", [this](const httplib::Request& req,
                                                 httplib::Response& res) {
    // Counted even when the session is refused. Logging out takes a live access token: with an
    // expired one the caller gets 401 and the session stays until it has refreshed and tried
    // again.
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

  // The access answer of the fixture, with the account's user.
  server.Get("/api/online/status", [this](const httplib::Request& req, httplib::Response& res) {
    auto device = device_of(req, res);
    if (!device) return;
    // A missing fixture becomes empty text, which does not parse, so it ends in the same 404 as a
    // broken one. Only "user" is replaced per device; the rest of the answer comes from the file.
    json status = json::parse(fixture("online-status.json").value_or(""), nullptr, false);
    if (!status.is_object()) return send_error(res, 404, "Not found");
    status["user"] = accounts.user(*device);
    send_json(res, 200, status);
  });

  server.Get("/api/dj/workspace", [this](const httplib::Request& req, httplib::Response& res) {
    if (!authorise(req, res)) return;
    send_json(res, 200, json::object());
  });
  server.Post("/api/legal/accept", [this](const httplib::Request& req, httplib::Response& res) {
    if (!authorise(req, res)) return;
    send_json(res, 200, {{"ok", true}});
  });

  server.Get("/api/samples/library", [this](const httplib::Request& req, httplib::Response& res) {
    if (!authorise(req, res)) return;
    std::string state;
    {
      // The state is copied so that the tree can be built and sent without holding the lock that
      // the other handlers need.
      std::lock_guard lock(mutex);
      state = sample_library_state;
    }
    if (state == "unavailable")
      return send_json(res, 503, {{"error", "unavailable"}, {"message", "The sample library is being updated. Try again soon."}});
    if (state == "escaped")
      return send_error(res, 403, "That path is outside the sample library.", "SAMPLE_LIBRARY_PATH_ESCAPED");
    send_json(res, 200, {{"library", sample_library_tree()}});
  });
  server.Get("/api/samples/library/file", [this](const httplib::Request& req, httplib::Response& res) {
    if (!authorise(req, res)) return;
    std::string bytes;
    switch (find_sample(req.get_param_value("id"), &bytes)) {
      case SampleAnswer::found: res.set_content(bytes, "audio/wav"); return;
      case SampleAnswer::members_only: return send_error(res, 403, "That sample needs a membership.");
      case SampleAnswer::unknown: return send_error(res, 404, "Not found");
    }
  });
  server.Post("/api/me/recording-usage", [this](const httplib::Request& req, httplib::Response& res) {
    if (!authorise(req, res)) return;
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object()) return send_error(res, 400, "A JSON object is required.");
    {
      std::lock_guard lock(mutex);
      recording_usage.push_back(body);
    }
    send_json(res, 200, {{"ok", true}});
  });

  // An /api/ answer that redirects, as after a move: "?status=" 301, 302
  // (the default), 303, 307 or 308 to the absolute address of the route
  // below, which answers the method and body it was asked with.
  auto moved = [origin](const httplib::Request& req, httplib::Response& res) {
    // Text that is not a number reads as 0 from atoi and is refused like any other unlisted
    // status.
    int status = req.has_param("status") ? std::atoi(req.get_param_value("status").c_str()) : 302;
    if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308)
      return send_error(res, 400, "status is 301, 302, 303, 307 or 308");
    res.status = status;
    res.set_header("Location", origin + "/api/test/moved-here");
  };
  server.Get("/api/test/moved", moved);
  server.Post("/api/test/moved", moved);
  auto moved_here = [](const httplib::Request& req, httplib::Response& res) {
    // Echoing the method and body shows what the client did with the redirect: after a 307 or 308
    // a POST must arrive as a POST with its body, while a 303 turns it into a GET.
    send_json(res, 200, {{"method", req.method}, {"body", req.body}});
  };
  server.Get("/api/test/moved-here", moved_here);
  server.Post("/api/test/moved-here", moved_here);

  // Test controls, outside /api/ so the program never forwards them.
  server.Post("/test/samples/library", [this](const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    const std::string state = body.is_object() && body.value("state", json()).is_string() ? body["state"].get<std::string>() : "";
    if (state != "ok" && state != "unavailable" && state != "escaped")
      return send_error(res, 400, "state is ok, unavailable or escaped");
    std::lock_guard lock(mutex);
    sample_library_state = state;
    send_json(res, 200, {{"ok", true}});
  });
  server.Get("/test/recording-usage", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex);
    send_json(res, 200, {{"reports", recording_usage}});
  });

  server.Get(R"(/downloads/windows/([a-z]+)\.json)", [this](const httplib::Request& req, httplib::Response& res) {
    auto it = manifests.find(req.matches[1]);
    if (it == manifests.end()) return send_error(res, 404, "Not found");
    res.set_content(it->second, "application/json");
  });
  // The name is looked up among the packages the manifests signed and never reaches the file
  // system, so other files in the fixture folder can't be fetched here.
  server.Get(R"(/downloads/packages/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    auto package = packages.find(req.matches[1]);
    if (package == packages.end()) return send_error(res, 404, "Not found");
    res.set_content(package->second, "application/octet-stream");
  });

  ai_stem_routes();
  cloud_routes();
  studio_routes();
  catalogue_routes();
  controller_routes();
  controller_mapping_routes();
  controller_report_routes();
  community_catalogue_routes();

  // Everything else below /api/ is unknown here.
  auto not_found = [](const httplib::Request&, httplib::Response& res) {
    send_error(res, 404, "Not found");
  };
  // httplib takes the first pattern that matches in order of registration, so these must stay
  // behind the other /api/ routes; registered earlier, they would answer 404 in their place. A new
  // route group belongs above them.
  server.Get(R"(/api/.*)", not_found);
  server.Post(R"(/api/.*)", not_found);
  server.Delete(R"(/api/.*)", not_found);
}

// The studio's account answers (profile, feature tour, first mix, demo songs,
// announcements, help, usage, the administrators' machine state) and the
// feature-tour videos.
void WebService::Impl::studio_routes() {
  // A CloudAnswer brings its own status, so the account store decides between success and refusal
  // and the handlers only resolve the device and pass on the body.
  auto answer = [](httplib::Response& res, const CloudAnswer& a) { send_json(res, a.status, a.body); };
  auto body_of = [](const httplib::Request& req) { return os::parse_json_or_null(req.body); };
  server.Get("/api/me/profile", [this](const httplib::Request& req, httplib::Response& res) {
    // An empty result from device_of() means that the 401 has already been sent, so the handler
    // simply ends. The other handlers written this way rely on the same rule.
    if (auto device = device_of(req, res)) send_json(res, 200, accounts.profile(*device));
  });
  server.Post("/api/me/feature-tour", [this, answer, body_of](const httplib::Request& req, httplib::Response& res) {
    if (auto device = device_of(req, res)) answer(res, accounts.mark_tour(*device, body_of(req)));
  });
  server.Get("/api/online/first-mix", [this](const httplib::Request& req, httplib::Response& res) {
    if (auto device = device_of(req, res)) send_json(res, 200, accounts.first_mix(*device));
  });
  server.Post("/api/online/first-mix", [this, answer, body_of](const httplib::Request& req, httplib::Response& res) {
    if (auto device = device_of(req, res)) answer(res, accounts.save_first_mix(*device, body_of(req)));
  });
  server.Get(R"(/api/online/demo-audio/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    if (!authorise(req, res)) return;
    auto wav = StudioAccounts::demo_audio(req.matches[1]);
    if (!wav) return send_error(res, 404, "No such demo song.");
    res.set_content(*wav, "audio/wav");
  });
  server.Post("/api/online/usage", [this, answer, body_of](const httplib::Request& req, httplib::Response& res) {
    if (auto device = device_of(req, res)) answer(res, accounts.report(*device, "usage", body_of(req)));
  });
  server.Get("/api/help/content", [this](const httplib::Request& req, httplib::Response& res) {
    if (authorise(req, res)) send_json(res, 200, {{"articles", json::array()}});
  });
  for (const char* kind : {"search-event", "feedback"}) {
    // The capture turns the loop's pointer into a std::string, which lets the handler build the
    // report kinds "help-search-event" and "help-feedback" with plain concatenation.
    server.Post(std::string("/api/help/") + kind, [this, answer, body_of, kind = std::string(kind)](const httplib::Request& req, httplib::Response& res) {
      if (auto device = device_of(req, res)) answer(res, accounts.report(*device, "help-" + kind, body_of(req)));
    });
  }
  server.Get("/api/announcements/active", [this](const httplib::Request& req, httplib::Response& res) {
    if (auto device = device_of(req, res)) send_json(res, 200, accounts.announcements(*device, false));
  });
  server.Get("/api/announcements/whats-new", [this](const httplib::Request& req, httplib::Response& res) {
    if (auto device = device_of(req, res)) send_json(res, 200, accounts.announcements(*device, true));
  });
  server.Post("/api/announcements/read-all", [this, answer](const httplib::Request& req, httplib::Response& res) {
    if (auto device = device_of(req, res)) answer(res, accounts.read_all(*device));
  });
  // The first group is the announcement id and the second the event. An event outside the list
  // matches no route here and falls through to the general 404.
  server.Post(R"(/api/announcements/([A-Za-z0-9_-]+)/(displayed|click|read|dismiss|acknowledge))",
              [this, answer](const httplib::Request& req, httplib::Response& res) {
                if (auto device = device_of(req, res)) answer(res, accounts.announcement_event(*device, req.matches[1], req.matches[2]));
              });

  // Administrators only: a non-administrator's session gets 403, no session 401.
  server.Post("/api/admin/machine-state/live", [this, answer, body_of](const httplib::Request& req, httplib::Response& res) {
    if (auto device = device_of(req, res)) answer(res, accounts.post_live_state(*device, body_of(req)));
  });
  server.Get("/api/admin/machine-state/pending-restore", [this, answer](const httplib::Request& req, httplib::Response& res) {
    if (auto device = device_of(req, res)) answer(res, accounts.pending_restore(*device));
  });
  server.Delete("/api/admin/machine-state/pending-restore", [this, answer](const httplib::Request& req, httplib::Response& res) {
    if (auto device = device_of(req, res)) answer(res, accounts.clear_pending_restore(*device));
  });
  server.Post(R"(/api/admin/machine-state/([A-Za-z0-9_-]+)/restore-log)", [this, answer, body_of](const httplib::Request& req, httplib::Response& res) {
    if (auto device = device_of(req, res)) answer(res, accounts.restore_log(*device, req.matches[1], body_of(req)));
  });

  server.Get(R"(/videos/([A-Za-z0-9_-]+)\.mp4)", [this](const httplib::Request& req, httplib::Response& res) {
    // The route's pattern allows neither dots nor slashes in the name, so the path stays inside
    // the videos folder.
    auto bytes = fixture("videos/" + std::string(req.matches[1]) + ".mp4");
    if (!bytes) return send_error(res, 404, "Not found");
    res.set_content(*bytes, "video/mp4");
  });

  // Test controls (not the service's): a sign-in's account past the first
  // run, a device's pending restore and announcements, its account's state.
  server.Post(R"(/test/sign-ins/([0-9a-f]+))", [this](const httplib::Request& req, httplib::Response& res) {
    // Has to be called between auth/start and auth/token, because the exchange copies the flags to
    // the account and drops the request. A field that is missing or not a boolean leaves its flag
    // as it was.
    json body = json::parse(req.body, nullptr, false);
    std::lock_guard lock(mutex);
    auto it = sign_ins.find(req.matches[1]);
    if (it == sign_ins.end()) return send_error(res, 404, "No such sign-in request.");
    if (body.is_object() && body.value("pastFirstRun", json()).is_boolean()) it->second.past_first_run = body["pastFirstRun"].get<bool>();
    if (body.is_object() && body.value("admin", json()).is_boolean()) it->second.admin = body["admin"].get<bool>();
    send_json(res, 200, {{"ok", true}});
  });
  server.Post(R"(/test/devices/([A-Za-z0-9-]+)/pending-restore)", [this, answer](const httplib::Request& req, httplib::Response& res) {
    answer(res, accounts.set_pending_restore(req.matches[1], json::parse(req.body, nullptr, false)));
  });
  server.Post(R"(/test/devices/([A-Za-z0-9-]+)/announcements)", [this, answer](const httplib::Request& req, httplib::Response& res) {
    answer(res, accounts.publish(req.matches[1], json::parse(req.body, nullptr, false)));
  });
  server.Get(R"(/test/devices/([A-Za-z0-9-]+)/account)", [this](const httplib::Request& req, httplib::Response& res) {
    send_json(res, 200, accounts.state(req.matches[1]));
  });
}

// The controller service's checks: a profile must have an id and rows with
// actions; a calibration override must name its package.
void WebService::Impl::controller_routes() {
  server.Post("/api/controllers/validate", [this](const httplib::Request& req, httplib::Response& res) {
    if (!authorise(req, res)) return;
    json body = json::parse(req.body, nullptr, false);
    const json profile = body.is_object() ? body.value("profile", json()) : json();
    if (!profile.is_object()) return send_error(res, 400, "A profile object is required.");
    // "profileId" is consulted only when the profile has no "id" key at all. A profile with an
    // empty "id" and a "profileId" of "x" is therefore still refused with 422.
    const json id = profile.contains("id") ? profile["id"] : profile.value("profileId", json());
    if (!id.is_string() || id.get<std::string>().empty()) return send_error(res, 422, "The profile has no id.");
    // A profile without "mappings" counts as having an empty list and passes; only a value that is
    // not a list is refused.
    const json rows = profile.value("mappings", json::array());
    if (!rows.is_array()) return send_error(res, 422, "mappings must be a list.");
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const json& row = rows[i];
      // The type checks run before the text is read, because get() throws on another type. Rows
      // are numbered from 1 in the message, so a fault in rows[0] reads "Mapping 1 has no action."
      if (!row.is_object() || !row.value("action", json()).is_string() || row["action"].get<std::string>().empty())
        return send_error(res, 422, "Mapping " + std::to_string(i + 1) + " has no action.");
    }
    send_json(res, 200, {{"profile", profile}});
  });
  server.Post("/api/controllers/support-request", [this](const httplib::Request& req, httplib::Response& res) {
    if (!authorise(req, res)) return;
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object()) return send_error(res, 400, "A JSON object is required.");
    // One non-empty name is enough, either the model or the device name.
    const bool named = (body.value("model", json()).is_string() && !body["model"].get<std::string>().empty()) ||
                       (body.value("deviceName", json()).is_string() && !body["deviceName"].get<std::string>().empty());
    if (!named) return send_error(res, 422, "Name the controller's model or device.");
    std::lock_guard lock(mutex);
    support_requests.push_back(body);
    // The id is the list's size after the push, so the first request becomes "support-1". The lock
    // covers both steps, which keeps two requests arriving together from getting the same number.
    send_json(res, 200, {{"ok", true}, {"id", "support-" + std::to_string(support_requests.size())}});
  });
  // A controller test report: kept as sent, so that a page test can compare
  // it with what the dialog showed.
  server.Post("/api/controllers/system/test-reports", [this](const httplib::Request& req, httplib::Response& res) {
    if (!authorise(req, res)) return;
    // Checked before parsing, so an oversized body costs no JSON work. Exactly 1,048,576 bytes
    // still pass.
    if (req.body.size() > 1024 * 1024) return send_error(res, 413, "The report is larger than 1 MB.");
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object()) return send_error(res, 400, "A JSON object is required.");
    // The version has to be a JSON integer: 2 passes, while 2.0 and "2" are refused.
    if (!body.value("reportVersion", json()).is_number_integer() || !body.value("results", json()).is_array())
      return send_error(res, 422, "The report has no version or no results.");
    std::lock_guard lock(mutex);
    test_reports.push_back(body);
    send_json(res, 200, {{"ok", true}, {"id", "report-" + std::to_string(test_reports.size())}});
  });
  server.Put(R"(/api/controllers/system/me/calibrations/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    if (!authorise(req, res)) return;
    std::string id = req.matches[1];
    // Dots are allowed in a package id, so they are swapped in this copy for the check alone. The
    // comparison with the body and the map key use the id as it came in the address.
    std::replace(id.begin(), id.end(), '.', '_');
    if (!safe_id(id)) return send_error(res, 404, "Not found");
    if (req.body.size() > 64 * 1024) return send_error(res, 413, "The calibration is larger than 64 KB.");
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || body.value("packageId", json()) != json(std::string(req.matches[1])) || !body.value("controls", json()).is_object())
      return send_error(res, 422, "The calibration does not name this package or has no controls.");
    std::lock_guard lock(mutex);
    calibrations[req.matches[1]] = body;
    send_json(res, 200, {{"ok", true}});
  });
  server.Delete(R"(/api/controllers/system/me/calibrations/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    if (!authorise(req, res)) return;
    std::lock_guard lock(mutex);
    // erase() returns how many entries went, so deleting a calibration that is not there, or
    // deleting it twice, answers 404.
    if (!calibrations.erase(req.matches[1])) return send_error(res, 404, "Not found");
    send_json(res, 200, {{"ok", true}});
  });
  // Test controls, outside /api/.
  server.Get("/test/controllers/support-requests", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex);
    send_json(res, 200, {{"requests", support_requests}});
  });
  server.Get("/test/controllers/test-reports", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex);
    send_json(res, 200, {{"reports", test_reports}});
  });
  server.Get(R"(/test/controllers/calibrations/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    auto it = calibrations.find(req.matches[1]);
    if (it == calibrations.end()) return send_error(res, 404, "Not found");
    send_json(res, 200, it->second);
  });
}

// A test's switch over one device's catalogue routes (the stand-in is
// shared by tests running at once): a delay first, then a refusal of the
// session or no service at all. True when it answered.
bool WebService::Impl::catalogue_switched_off(const std::string& device, httplib::Response& res) {
  // The mode is copied so that the wait below happens without the mutex; sleeping under the lock
  // would hold up the requests of other devices too. When a device is set both offline and to 401,
  // offline wins.
  CatalogueMode mode;
  {
    std::lock_guard lock(mutex);
    auto it = catalogue_modes.find(device);
    if (it != catalogue_modes.end()) mode = it->second;
  }
  if (mode.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(mode.delay_ms));
  if (mode.offline) {
    send_error(res, 503, "The controller service is offline.", "offline");
    return true;
  }
  if (mode.status == 401) {
    send_error(res, 401, "Sign in to continue.", "unauthorized");
    return true;
  }
  return false;
}

// One carried answer, with its version as the ETag: 304 when the page holds it.
void WebService::Impl::serve_catalogue(const httplib::Request& req, httplib::Response& res, const std::string& api_path) {
  auto device = device_of(req, res);
  if (!device || catalogue_switched_off(*device, res)) return;
  // This shared pointer keeps a test's catalogue alive until the answer is written. Without it, a
  // test that replaced the mode in the meantime could destroy the catalogue that the answer
  // pointer below refers to.
  std::shared_ptr<const ControllerCatalogue> own;
  {
    std::lock_guard lock(mutex);
    auto it = catalogue_modes.find(*device);
    if (it != catalogue_modes.end()) own = it->second.catalogue;
  }
  const CatalogueAnswer* answer = (own ? *own : catalogue).find(api_path);
  if (!answer) return send_error(res, 404, "Not found");
  // The version is sent in quotes, as HTTP requires of an ETag, while bare_etag() prepares the
  // page's header for comparison with the unquoted one. The header is set before the comparison,
  // so a 304 carries it too. An answer without a version is sent in full each time.
  if (!answer->etag.empty()) {
    res.set_header("ETag", "\"" + answer->etag + "\"");
    if (req.has_header("If-None-Match") && bare_etag(req.get_header_value("If-None-Match")) == answer->etag) {
      res.status = 304;
      return;
    }
  }
  res.set_content(answer->body, "application/json");
}

// The controller catalogue (registry, packages, compiled profiles, summaries,
// directories), an account's selections and saved calibrations;
// "/test/controllers/..." steers them.
void WebService::Impl::catalogue_routes() {
  for (const char* path : {"/api/controllers/profiles", "/api/controllers/directory", "/api/controllers/system/directory",
                           "/api/controllers/system/registry"}) {
    std::string api_path = path;
    // api_path is captured by value, because the loop variable is gone long before the handler
    // runs.
    server.Get(api_path, [this, api_path](const httplib::Request& req, httplib::Response& res) { serve_catalogue(req, res, api_path); });
  }
  server.Get(R"(/api/controllers/profiles/([a-z0-9][a-z0-9-]{0,79}))", [this](const httplib::Request& req, httplib::Response& res) {
    serve_catalogue(req, res, "/api/controllers/profiles/" + std::string(req.matches[1]));
  });
  // The second group is "/compiled" or, when absent, empty text, so one handler builds both lookup
  // paths. An id has 1 to 80 characters and begins with a lower-case letter or a digit.
  server.Get(R"(/api/controllers/system/packages/([a-z0-9][a-z0-9-]{0,79})(/compiled)?)", [this](const httplib::Request& req, httplib::Response& res) {
    serve_catalogue(req, res, "/api/controllers/system/packages/" + std::string(req.matches[1]) + std::string(req.matches[2]));
  });

  const std::string selection = R"(/api/controllers/system/me/selection/([a-z0-9][a-z0-9-]{0,79}))";
  server.Get(selection, [this](const httplib::Request& req, httplib::Response& res) {
    auto device = device_of(req, res);
    if (!device || catalogue_switched_off(*device, res)) return;
    std::lock_guard lock(mutex);
    // A package id can't contain "|" under the route's pattern, so device and package can't run
    // together into another pair's key. Device "dev-1" with package "pioneer-ddj-sb3" is kept
    // under "dev-1|pioneer-ddj-sb3".
    auto it = selections.find(*device + "|" + std::string(req.matches[1]));
    if (it == selections.end()) return send_error(res, 404, "Not found");
    send_json(res, 200, {{"packageId", std::string(req.matches[1])}, {"selection", it->second}});
  });
  server.Put(selection, [this](const httplib::Request& req, httplib::Response& res) {
    auto device = device_of(req, res);
    if (!device || catalogue_switched_off(*device, res)) return;
    if (req.body.size() > 16 * 1024) return send_error(res, 413, "The selection is larger than 16 KB.");
    json body = json::parse(req.body, nullptr, false);
    // Only the inner "selection" object is checked and stored; whatever else the body holds is
    // dropped. The GET route adds the package id again from its own address.
    const json sel = body.is_object() ? body.value("selection", json()) : json();
    if (!sel.is_object() || !sel.value("kind", json()).is_string()) return send_error(res, 422, "A selection with a kind is required.");
    std::lock_guard lock(mutex);
    selections[*device + "|" + std::string(req.matches[1])] = sel;
    send_json(res, 200, {{"ok", true}, {"selection", sel}});
  });

  server.Get(R"(/api/controllers/system/me/calibrations/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    auto device = device_of(req, res);
    if (!device || catalogue_switched_off(*device, res)) return;
    std::lock_guard lock(mutex);
    auto it = calibrations.find(req.matches[1]);
    if (it == calibrations.end()) return send_error(res, 404, "Not found");
    send_json(res, 200, {{"calibration", it->second}});
  });

  // Test controls, outside /api/: {deviceId, delayMs, status, offline,
  // catalogue (a folder written by tools/vt-controller-data)} (only deviceId restores).
  server.Post("/test/controllers/catalogue", [this](const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    const std::string device = body.is_object() ? body.value("deviceId", std::string()) : std::string();
    if (device.empty()) return send_error(res, 400, "Give the deviceId whose catalogue routes change.");
    // Starts from the defaults and replaces the device's former mode as a whole, so a field left
    // out of the body is reset, not kept. That is why a body with only the deviceId restores
    // normal service.
    CatalogueMode mode;
    const json& delay = body.value("delayMs", json());
    // The wait is held between 0 and 30 seconds: 45000 becomes 30000 and -5 becomes 0. A value
    // that is not an integer leaves no delay.
    if (delay.is_number_integer()) mode.delay_ms = std::clamp(delay.get<int>(), 0, 30000);
    // 401 is the one status that can be switched on, and any other value means none. In the same
    // way, offline takes only the JSON value true, not 1 or "true".
    mode.status = body.value("status", json()) == json(401) ? 401 : 0;
    mode.offline = body.value("offline", json()) == json(true);
    if (const json& folder = body.value("catalogue", json()); folder.is_string()) {
      // The folder is loaded and probed for its registry before the lock is taken and before
      // anything is stored. A folder without a catalogue therefore leaves the device's former mode
      // in force.
      auto own = std::make_shared<const ControllerCatalogue>(folder.get<std::string>());
      if (!own->find("/api/controllers/system/registry")) return send_error(res, 422, "That folder holds no controller catalogue.");
      mode.catalogue = std::move(own);
    }
    std::lock_guard lock(mutex);
    catalogue_modes[device] = mode;
    send_json(res, 200, {{"ok", true}});
  });
}

// The user's own controller mappings and the community shares.
void WebService::Impl::controller_mapping_routes() {
  auto answer = [](httplib::Response& res, const CloudAnswer& a) { send_json(res, a.status, a.body); };
  // A body too large or not JSON is refused before it is read as a mapping.
  // A signed-in device's body, refused when too large; not JSON reads as null
  // and fails validation.
  auto with_body = [this, answer](auto handle) {
    // handle is captured by value because the returned handler lives on in the server after this
    // method has ended.
    return [this, answer, handle](const httplib::Request& req, httplib::Response& res) {
      auto device = device_of(req, res);
      if (!device) return;
      if (req.body.size() > 512 * 1024) return send_error(res, 413, "The mapping is larger than 512 KB.");
      json body = json::parse(req.body, nullptr, false);
      answer(res, handle(*device, req, body.is_discarded() ? json() : body));
    };
  };
  const std::string base = "/api/controllers/system";
  server.Get(base + "/me/mappings", [this](const httplib::Request& req, httplib::Response& res) {
    if (auto device = device_of(req, res)) send_json(res, 200, mappings.list_mine(*device, req.get_param_value("packageId")));
  });
  server.Post(base + "/me/mappings", with_body([this](const std::string& device, const httplib::Request&, const json& body) {
    return mappings.create(device, body);
  }));
  server.Put(base + R"(/me/mappings/([^/]+))", with_body([this](const std::string& device, const httplib::Request& req, const json& body) {
    return mappings.update(device, req.matches[1], body);
  }));
  server.Delete(base + R"(/me/mappings/([^/]+))", [this, answer](const httplib::Request& req, httplib::Response& res) {
    if (auto device = device_of(req, res)) answer(res, mappings.remove(*device, req.matches[1]));
  });
  server.Get(base + "/community", [this](const httplib::Request& req, httplib::Response& res) {
    if (auto device = device_of(req, res)) send_json(res, 200, mappings.list_community(req.get_param_value("packageId"), *device));
  });
  server.Post(base + "/community", with_body([this](const std::string& device, const httplib::Request&, const json& body) {
    return mappings.share(device, body);
  }));
  server.Post(base + R"(/community/([^/]+)/versions)", with_body([this](const std::string& device, const httplib::Request& req, const json& body) {
    return mappings.share_version(device, req.matches[1], body);
  }));
  // The install call uses neither the device nor the body, but going through with_body still
  // demands a session and applies the size limit.
  server.Post(base + R"(/community/([^/]+)/install)", with_body([this](const std::string&, const httplib::Request& req, const json&) {
    return mappings.install_share(req.matches[1]);
  }));
  server.Post(base + R"(/community/([^/]+)/rate)", with_body([this](const std::string& device, const httplib::Request& req, const json& body) {
    return mappings.rate_share(device, req.matches[1], body);
  }));
  server.Post(base + R"(/community/([^/]+)/report)", with_body([this](const std::string& device, const httplib::Request& req, const json& body) {
    return mappings.report_share(device, req.matches[1], body);
  }));
}

// The older community catalogue of whole profiles.
void WebService::Impl::community_catalogue_routes() {
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    auto device = device_of(req, res);
    if (!device) return;
    if (req.body.size() > 512 * 1024) return send_error(res, 413, "The mapping is larger than 512 KB.");
    json body = json::parse(req.body, nullptr, false);
    std::map<std::string, std::string> query;
    // When a query key is repeated, the later value replaces the earlier one, so the catalogue
    // sees a single value for each key.
    for (const auto& [k, v] : req.params) query[k] = v;
    const CloudAnswer a = community.answer(*device, req.method, req.matches[1], query, body.is_discarded() ? json() : body);
    send_json(res, a.status, a.body);
  };
  // The group holds whatever follows "community", slash included:
  // "/api/controllers/community/x/rate" passes on "/x/rate", and the bare address passes on empty
  // text. One handler serves the three methods and hands the method on, so the catalogue does its
  // own routing.
  const std::string path = R"(/api/controllers/community(/.*)?)";
  server.Get(path, handle);
  server.Post(path, handle);
  server.Delete(path, handle);
}

// A DJ's controller issue reports and community beta submissions; the
// tests read them back below /test/.
void WebService::Impl::controller_report_routes() {
  auto with_body = [this](auto handle) {
    return [this, handle](const httplib::Request& req, httplib::Response& res) {
      auto device = device_of(req, res);
      if (!device) return;
      if (req.body.size() > 512 * 1024) return send_error(res, 413, "The report is larger than 512 KB.");
      json body = json::parse(req.body, nullptr, false);
      // A body that is not JSON is passed on as null, so the report store is the one place that
      // decides how to refuse it.
      const CloudAnswer a = handle(*device, body.is_discarded() ? json() : body);
      send_json(res, a.status, a.body);
    };
  };
  server.Post("/api/controllers/system/issue-reports",
              with_body([this](const std::string& device, const json& body) { return reports.issue_report(device, body); }));
  server.Post("/api/controllers/beta/submit",
              with_body([this](const std::string& device, const json& body) { return reports.beta_submit(device, body); }));
  server.Get("/test/controllers/issue-reports", [this](const httplib::Request&, httplib::Response& res) {
    send_json(res, 200, {{"reports", reports.issue_reports()}});
  });
  server.Get("/test/controllers/beta-submissions", [this](const httplib::Request&, httplib::Response& res) {
    send_json(res, 200, {{"submissions", reports.beta_submissions()}});
  });
}

void WebService::Impl::cloud_routes() {
  auto answer = [](httplib::Response& res, const CloudAnswer& a) { send_json(res, a.status, a.body); };
  server.Get("/api/integrations/config", [this](const httplib::Request& req, httplib::Response& res) {
    if (!authorise(req, res)) return;
    send_json(res, 200, CloudDrives::integrations_config());
  });
  server.Get("/api/cloud/providers", [this](const httplib::Request& req, httplib::Response& res) {
    if (auto device = device_of(req, res)) send_json(res, 200, drives.providers(*device));
  });
  server.Get("/api/cloud/google/picker-session", [this](const httplib::Request& req, httplib::Response& res) {
    if (authorise(req, res)) send_json(res, 200, CloudDrives::picker_session());
  });
  server.Get(R"(/api/cloud/(dropbox|google|microsoft)/files)", [this, answer](const httplib::Request& req, httplib::Response& res) {
    if (auto device = device_of(req, res))
      answer(res, drives.files(*device, req.matches[1], req.get_param_value("folderId"), req.get_param_value("q"),
                               req.get_param_value("pageToken")));
  });
  // A file's content: the fixture "cloud/<provider>/<file id>", else the
  // device's made-up drive.
  server.Get(R"(/api/cloud/(dropbox|google|microsoft)/files/([^/]+)/content)",
             [this](const httplib::Request& req, httplib::Response& res) {
               auto device = device_of(req, res);
               if (!device) return;
               std::string provider = req.matches[1], id = req.matches[2];
               std::optional<std::string> bytes;
               // An id that safe_id refuses, such as one with a dot, is not joined to a fixture
               // path and is looked up only in the device's drive.
               if (safe_id(id)) bytes = fixture("cloud/" + provider + "/" + id);
               if (!bytes) bytes = drives.content(*device, provider, id);
               if (!bytes) return send_error(res, 404, "That file isn't in the drive.");
               res.set_content(*bytes, "application/octet-stream");
             });
  // The drive's sign-in: the page that opened it gets the outcome back in
  // its address (a page of the program runs no script of this service).
  // Opened without a session, as the desktop's system browser does, the
  // page only says so; a test connects the drive itself.
  server.Get(R"(/api/cloud/(dropbox|google|microsoft)/connect)", [this](const httplib::Request& req, httplib::Response& res) {
    // The header is examined before device_of(), which would answer a plain browser visit with a
    // JSON 401 instead of a page. A request that does bring a token, even an expired one, takes
    // the normal path.
    if (!req.get_header_value("Authorization").starts_with("Bearer ")) {
      res.set_content("<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
                      "<title>Connect a drive</title></head><body style=\"font-family:sans-serif\">"
                      "<p>Local stand-in of the web service: a test connects the drive.</p></body></html>",
                      "text/html; charset=utf-8");
      return;
    }
    auto device = device_of(req, res);
    if (!device) return;
    std::string provider = req.matches[1];
    auto [outcome, message] = drives.connect(*device, provider);
    // The message is free text and has to be encoded to stay within its own parameter. The
    // provider needs no encoding, being one of the three words in the route's pattern.
    res.set_redirect("/online/?cloud=" + outcome + "&provider=" + provider + "&msg=" + url_encode(message), 302);
  });
  for (const char* action : {"disconnect", "reauthorize", "select-folders", "sync", "folders"}) {
    // The action is captured as a std::string so that the comparisons below compare text; between
    // plain char pointers they would compare addresses. "folders" has no comparison of its own and
    // is the final else, so a new action needs its branch before that one.
    server.Post(std::string(R"(/api/cloud/(dropbox|google|microsoft)/)") + action,
                [this, answer, action = std::string(action)](const httplib::Request& req, httplib::Response& res) {
                  auto device = device_of(req, res);
                  if (!device) return;
                  const std::string provider = req.matches[1];
                  const json body = json::parse(req.body, nullptr, false);
                  if (action == "disconnect") answer(res, drives.disconnect(*device, provider));
                  else if (action == "reauthorize") send_json(res, 200, {{"ok", true}});
                  else if (action == "select-folders") answer(res, drives.select_folders(*device, provider, body));
                  else if (action == "sync") answer(res, drives.sync(*device, provider));
                  else answer(res, drives.create_folder(*device, provider, body));
                });
  }
  server.Post(R"(/api/cloud/(dropbox|google|microsoft)/upload)", [this, answer](const httplib::Request& req, httplib::Response& res) {
    auto device = device_of(req, res);
    if (!device) return;
    if (!req.is_multipart_form_data() || !req.has_file("file")) return send_error(res, 400, "The upload holds no file.");
    const auto file = req.get_file_value("file");
    // A "name" field in the form wins over the file name sent with the upload. Without a
    // "parentId" field the parent is empty text.
    const std::string name = req.has_file("name") ? req.get_file_value("name").content : file.filename;
    const std::string parent = req.has_file("parentId") ? req.get_file_value("parentId").content : "";
    answer(res, drives.upload(*device, req.matches[1], name, parent, file.content));
  });

  // Test controls (not the service's): steer and read a device's drives.
  server.Post(R"(/test/cloud/([A-Za-z0-9-]+)/(dropbox|google|microsoft))", [this, answer](const httplib::Request& req, httplib::Response& res) {
    answer(res, drives.steer(req.matches[1], req.matches[2], json::parse(req.body, nullptr, false)));
  });
  server.Get(R"(/test/cloud/([A-Za-z0-9-]+))", [this](const httplib::Request& req, httplib::Response& res) {
    send_json(res, 200, drives.state(req.matches[1]));
  });
}

void WebService::Impl::ai_stem_routes() {
  server.Post("/api/ai-stems/precheck", [this](const httplib::Request& req, httplib::Response& res) {
    if (!authorise(req, res)) return;
    std::string sha = body_sha(req);
    if (sha.empty()) return send_error(res, 400, "A song's SHA-256 is required.");
    std::lock_guard lock(mutex);
    // Counted after the session and hash checks, so refused requests don't appear in the numbers a
    // test reads.
    ai_counts["precheck"]++;
    send_json(res, 200, {{"cached", ai_songs.count(sha) > 0}, {"consentOnFile", false}, {"sha256", sha}});
  });

  server.Post("/api/ai-stems/jobs", [this](const httplib::Request& req, httplib::Response& res) {
    if (!authorise(req, res)) return;
    if (req.is_multipart_form_data()) {
      // Consent has to be the exact text "true", and it is checked before the audio is looked at.
      if (!req.has_file("consent") || req.get_file_value("consent").content != "true")
        return send_error(res, 400, "Upload consent is required.", "UPLOAD_CONSENT_REQUIRED");
      if (!req.has_file("audio")) return send_error(res, 400, "The song's audio is missing.");
      // Hashed before the lock is taken, since a whole song takes time and other handlers wait on
      // the same mutex. An upload of a song with no registered entry is still answered with 200;
      // its job carries the status "failed".
      std::string sha = sha256_hex(req.get_file_value("audio").content);
      std::lock_guard lock(mutex);
      ai_counts["upload"]++;
      return send_json(res, 200, {{"job", new_job_locked(sha)}});
    }
    std::string sha = body_sha(req);
    if (sha.empty()) return send_error(res, 400, "A song's SHA-256 is required.");
    std::lock_guard lock(mutex);
    ai_counts["claim"]++;
    // A claim names a song by its hash alone, so an unregistered one gets NEEDS_UPLOAD and no job.
    // The claim has been counted by then, which lets a test see the claim and the upload that
    // follows it.
    if (!ai_songs.count(sha)) return send_error(res, 409, "Upload this song to make its stems.", "NEEDS_UPLOAD");
    send_json(res, 200, {{"job", new_job_locked(sha)}});
  });

  server.Get(R"(/api/ai-stems/jobs/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    if (!authorise(req, res)) return;
    std::lock_guard lock(mutex);
    ai_counts["poll"]++;
    std::string id = req.matches[1];
    // This check has to come first, because job_json_locked() would create an empty job for an
    // unknown id.
    if (!ai_jobs.count(id)) return send_error(res, 404, "No such job.");
    send_json(res, 200, {{"job", job_json_locked(id)}});
  });

  server.Get(R"(/api/ai-stems/jobs/([^/]+)/stems/([a-z]+))", [this](const httplib::Request& req, httplib::Response& res) {
    if (!authorise(req, res)) return;
    std::lock_guard lock(mutex);
    ai_counts["stem"]++;
    auto job = ai_jobs.find(req.matches[1]);
    if (job == ai_jobs.end() || job->second.status != "ready") return send_error(res, 404, "No such job.");
    // Only a ready job gets this far, and a job is ready only if its song had an entry when it was
    // made. Nothing removes songs, so this lookup finds the existing entry.
    auto& stems = ai_songs[job->second.sha].stems;
    auto stem = stems.find(req.matches[2]);
    if (stem == stems.end()) return send_error(res, 404, "No such stem.");
    res.set_content(stem->second, "audio/wav");
  });

  // Test controls (not the service's): register a song's stems by its
  // SHA-256, read the request counts, forget everything.
  server.Put(R"(/test/ai-stems/([0-9a-f]{64})/([a-z]+))", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    // The first stem creates the song's entry, and from then on its jobs come out ready with the
    // stems registered so far. Sending the same stem again replaces its bytes.
    ai_songs[req.matches[1]].stems[req.matches[2]] = req.body;
    send_json(res, 200, {{"ok", true}});
  });
  server.Post(R"(/test/ai-stems/([0-9a-f]{64}))", [this](const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    std::lock_guard lock(mutex);
    // This creates the song's entry even when the body has no key text. Such a song counts as
    // held, and its jobs are ready with an empty stem list.
    AiSong& song = ai_songs[req.matches[1]];
    if (body.is_object() && body.value("keyText", json()).is_string()) song.key_text = body["keyText"].get<std::string>();
    send_json(res, 200, {{"ok", true}});
  });
  server.Get("/test/ai-stems/counts", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex);
    send_json(res, 200, json(ai_counts));
  });
}

WebService::WebService(Options options) : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
  // An empty path in the options selects the built-in default, here and for the controller
  // catalogue below.
  impl_->fixtures = options_.fixtures.empty() ? default_fixtures() : options_.fixtures;
  impl_->catalogue = ControllerCatalogue(options_.controller_catalogue.empty() ? default_controller_catalogue() : options_.controller_catalogue);
  impl_->lifetime = options_.access_token_lifetime;
  impl_->owner_ = this;
  // Songs go up whole for AI stems, and tests register stem files.
  impl_->server.set_payload_max_length(size_t(256) << 20);
  // cpp-httplib's default sets SO_REUSEPORT, which lets a second stand-in
  // bind the same port and take part of its requests (and of its sign-ins).
  // SO_REUSEADDR alone still binds over connections left in TIME_WAIT and
  // refuses a second listener.
  impl_->server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
}

// The thread has to be joined before the members go: its handlers use impl_, and destroying a
// thread that is still joinable ends the process.
WebService::~WebService() { stop(); }

bool WebService::start() {
  // Port 0 asks for any free port, and port_ then holds the one that was given. A fixed port that
  // can't be bound leaves -1.
  if (options_.port == 0)
    port_ = impl_->server.bind_to_any_port(options_.host);
  else
    port_ = impl_->server.bind_to_port(options_.host, options_.port) ? options_.port : -1;
  // A failed bind returns before any route or thread exists, so start() can be called again on the
  // same object once the port is free.
  if (port_ <= 0) return false;
  // Manifests are made only when a signing key is given; without one, the download addresses
  // answer 404. Both calls here use origin(), which is meaningful only after the bind, and both
  // must finish before the thread serves its first request.
  if (options_.update_key) impl_->make_manifests(origin(), *options_.update_key, options_.release_program);
  impl_->routes(origin());
  // The wait that follows makes sure the server is running when start() returns, so a stop() right
  // afterwards has a running server to end and its join can finish.
  thread_ = std::thread([this] { impl_->server.listen_after_bind(); });
  while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

// May be called more than once, or without a successful start: the thread is then not joinable and
// the join is skipped. The destructor relies on this after an explicit stop().
void WebService::stop() {
  impl_->server.stop();
  if (thread_.joinable()) thread_.join();
}

// Built from port_, the port actually bound, so the address is usable only after start() has bound
// one.
std::string WebService::origin() const {
  return "http://" + options_.host + ":" + std::to_string(port_);
}

// Drops the access tokens but keeps the sessions and refresh tokens. The next request is answered
// with "desktop_token_expired", and a refresh then succeeds, so a test can force that path without
// waiting for the lifetime to pass.
void WebService::expire_access_tokens() {
  std::lock_guard lock(impl_->mutex);
  impl_->access.clear();
}

// Counts sessions that have not been logged out, including those whose access tokens have all
// expired, since expiry alone doesn't remove a session.
size_t WebService::live_sessions() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->sessions.size();
}

std::filesystem::path default_fixtures() { return VT_WEBSERVICE_FIXTURES; }

}  // namespace vt::webservice
