/*
 * Plays the page's part against the proxy in process: a test builds a request, hands it to
 * proxy_api_request or forward_video_request, and checks the answer together with what a local
 * service received. LinkFixture is pointed at one origin and holds the link, the online state, the
 * credential store and a folder for kept copies. Tests that need a listening service start with
 * VT_REQUIRE_LOCAL_ORIGIN; the rest use a closed origin or call the helper functions directly.
 * Order inside a test matters, because the session, the kept catalogue copies and the online state
 * carry over from one request to the next.
 */
#include <gtest/gtest.h>

#include "app/protocol/api/catalogue_copy.h"
#include "app/protocol/api/proxy.h"
#include "app/account/sign_in.h"
#include "tools/vt-webservice/web_service.h"
#include "web_link_fixture.h"

namespace vt::app {
namespace {

using test::FakeService;
using test::LinkFixture;

// The target is appended as it stands, without escaping, so a row can carry a query, raw bytes or
// dot steps exactly as written. Headers start out empty; a test that needs some adds them to the
// result.
ProtocolRequest page_request(std::string method, std::string target, std::string body = "") {
  ProtocolRequest r;
  r.method = std::move(method);
  r.uri = "vantztolve://localhost" + target;
  r.body = std::move(body);
  return r;
}

// With exceptions off, a body that isn't JSON parses to a discarded value instead of throwing out
// of the parse.
nlohmann::json body_of(const ProtocolResponse& r) { return nlohmann::json::parse(r.body, nullptr, false); }

// Nothing answers at this origin and the state is offline, so each row has to be settled without
// the service. The rows pin how the special routes match: the workspace refusal depends on the
// method and ignores the query, while the machine-state refusal needs at least a slash after the
// name. A plain GET of either gets the general offline answer.
TEST(Proxy, LocalAnswersWorkOfflineAndSignedOut) {
  LinkFixture f(test::closed_origin());
  f.net.set_online(false, "down");
  struct Row {
    const char* method;
    const char* target;
    int status;
    const char* code;  // empty: the offline answer
  } rows[] = {
      {"POST", "/api/auth/logout", 200, ""},
      {"PUT", "/api/dj/workspace", 503, "desktop_workspace_local"},
      {"DELETE", "/api/dj/workspace?x=1", 503, "desktop_workspace_local"},
      {"GET", "/api/admin/machine-state/", 403, "desktop_library_local"},
      {"POST", "/api/admin/machine-state/x", 403, "desktop_library_local"},
      {"GET", "/api/dj/workspace", 503, "desktop_offline"},
      {"GET", "/api/admin/machine-state", 503, "desktop_offline"},
      {"POST", "/api/anything", 503, "desktop_offline"},
  };
  for (const Row& r : rows) {
    auto a = proxy_api_request(f.link, page_request(r.method, r.target));
    EXPECT_EQ(a.status, r.status) << r.method << " " << r.target;
    auto b = body_of(a);
    // The one row with 200 is the logout, which succeeds even offline. Its body is compared as a
    // whole, and its empty code is not compared with anything in the answer.
    if (r.status == 200) {
      EXPECT_EQ(a.body, R"({"ok":true})");
    } else {
      EXPECT_EQ(b["code"], r.code) << r.target;
    }
    // Compared as text, so key order and wording are pinned too. The detail is the fixed word
    // "offline", not the "down" handed to set_online.
    if (std::string(r.code) == "desktop_offline") {
      EXPECT_EQ(a.body,
                R"({"code":"desktop_offline","detail":"offline","error":"You're offline. This needs an internet connection."})");
    }
    EXPECT_EQ(*a.headers.first("Cache-Control"), "no-store");
    // The mark tells the page that an answer came from the service, so answers made locally must
    // lack it.
    EXPECT_FALSE(a.headers.first("x-vantz-desktop-proxy"));
  }
}

// One session goes through its whole life here: browser sign-in, a refused token, a kept catalogue
// copy, an offline read of that copy, and the logout. The steps share one fixture and depend on
// their order.
TEST(Proxy, ExpiredTokenIsRefreshedOnceAndTheRequestRetried) {
  VT_REQUIRE_LOCAL_ORIGIN();
  webservice::WebService service({});
  ASSERT_TRUE(service.start());
  LinkFixture f(service.origin());
  test::sign_in_through_browser(f);
  service.expire_access_tokens();  // the service refuses the token we still hold
  auto a = proxy_api_request(f.link, page_request("GET", "/api/online/status"));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(body_of(a)["access"], "granted");
  EXPECT_EQ(*a.headers.first("x-vantz-desktop-proxy"), "1");
  // The refused request costs one refresh; the retry carries the new token and is accepted, so
  // there is no reason for a second.
  EXPECT_EQ(service.refresh_requests(), 1);

  // A signed-in catalogue answer is kept, and served while offline.
  auto profiles = proxy_api_request(f.link, page_request("GET", "/api/controllers/profiles?page=2"));
  ASSERT_EQ(profiles.status, 200);
  // The file name comes from the path alone. "?page=2" leaves no trace in it, which is why the
  // later request without a query is answered with this same copy.
  EXPECT_EQ(f.dir.read("cache/api/_api_controllers_profiles.json"), profiles.body);
  f.net.set_online(false, "down");
  auto kept = proxy_api_request(f.link, page_request("GET", "/api/controllers/profiles"));
  EXPECT_EQ(kept.status, 200);
  EXPECT_EQ(kept.body, profiles.body);
  // The cache header tells the page that it is looking at a kept copy, and the missing proxy mark
  // that the service was not asked.
  EXPECT_EQ(*kept.headers.first("x-vantz-desktop-cache"), "offline");
  EXPECT_FALSE(kept.headers.first("x-vantz-desktop-proxy"));

  // Signing out through the page's own logout empties the copies.
  f.net.set_online(true, "back");
  auto out = proxy_api_request(f.link, page_request("POST", "/api/auth/logout"));
  EXPECT_EQ(out.status, 200);
  EXPECT_FALSE(f.signed_in());
  // The folder itself has to survive the logout: is_empty throws for a path that doesn't exist.
  EXPECT_TRUE(std::filesystem::is_empty(f.dir / "cache/api"));
  // The logout reached the service as well: its own list of sessions is empty, not just the local
  // credentials.
  EXPECT_EQ(service.live_sessions(), 0u);
}

// A fake service that refuses the first bearer token and grants "fresh".
struct RefusingService {
  FakeService fake;
  // The handler reads both refusal fields each time it refuses, so a test may change them after
  // construction, as long as it does so before sending the first request.
  std::string refusal = R"({"code":"desktop_token_expired"})";
  std::string refusal_type = "application/json";
  RefusingService() {
    // Capturing this ties the handler to the object's address, so a RefusingService has to stay
    // where it was built.
    fake.on([this](const httplib::Request& req, httplib::Response& res) {
      // The refresh is recognised by its path before the token is looked at. If it fell through to
      // the 401 as well, "fresh" would never be handed out.
      if (req.path == "/api/desktop/auth/refresh") {
        res.set_content(R"({"accessToken":"fresh","refreshToken":"rt-2"})", "application/json");
      } else if (req.get_header_value("Authorization") == "Bearer fresh") {
        res.set_content(R"({"ok":"second"})", "application/json");
      } else {
        res.status = 401;
        res.set_content(refusal, refusal_type);
      }
    });
  }
};

// A retry needs three things at once: the refused request carried a token, the 401 is JSON with a
// fitting code, and the body was small enough to be copied for a second sending. The code is
// matched by how it begins: "desktop_token_x" is retried, while "desktop_toke" and "unauthorized"
// are not.
TEST(Proxy, WhenA401IsNotRetried) {
  VT_REQUIRE_LOCAL_ORIGIN();
  struct Row {
    const char* why;
    std::string refusal;
    std::string content_type;
    // The copy limit is inclusive: a body of exactly kRetryCopyLimit bytes is sent again, and with
    // one byte more the 401 goes to the page.
    size_t body_bytes;
    bool signed_in;
    bool retried;
  } rows[] = {
      {"expired token", R"({"code":"desktop_token_expired"})", "application/json", 10, true, true},
      {"body at the copy limit", R"({"code":"desktop_token_x"})", "application/json", kRetryCopyLimit, true, true},
      {"other code", R"({"code":"unauthorized"})", "application/json", 10, true, false},
      {"code too short", R"({"code":"desktop_toke"})", "application/json", 10, true, false},
      {"not JSON", "desktop_token_expired", "text/plain", 10, true, false},
      {"body over the copy limit", R"({"code":"desktop_token_expired"})", "application/json",
       kRetryCopyLimit + 1, true, false},
      {"sent without a token", R"({"code":"desktop_token_expired"})", "application/json", 10, false, false},
  };
  for (const Row& r : rows) {
    RefusingService service;
    service.refusal = r.refusal;
    service.refusal_type = r.content_type;
    LinkFixture f(service.fake.origin());
    if (r.signed_in) {
      // The service refuses "stale", so the first attempt of each signed-in row gets a 401, and
      // "rt-1" is there for the refresh. A row that isn't signed in has neither.
      store_session(f.link, "stale", "rt-1");
    }
    std::string body(r.body_bytes, 'b');
    auto a = proxy_api_request(f.link, page_request("POST", "/api/ai-stems/precheck", body));
    EXPECT_EQ(a.status, r.retried ? 200 : 401) << r.why;
    // Without a retry the service's refusal reaches the page byte for byte.
    EXPECT_EQ(a.body, r.retried ? R"({"ok":"second"})" : r.refusal) << r.why;
    EXPECT_EQ(*a.headers.first("x-vantz-desktop-proxy"), "1");
    auto seen = service.fake.seen();
    EXPECT_EQ(service.fake.count("/api/ai-stems/precheck"), r.retried ? 2u : 1u) << r.why;
    if (r.retried) {
      // The last request seen is the retry. It must repeat the whole body, not go out empty
      // because the first sending used it up.
      EXPECT_EQ(seen.back().body, body);
    }
  }
}

TEST(Proxy, RetriedRequestRefusedAgainPassesTheSecond401On) {
  VT_REQUIRE_LOCAL_ORIGIN();
  FakeService fake;
  fake.on([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/api/desktop/auth/refresh") {
      res.set_content(R"({"accessToken":"fresh","refreshToken":"rt-2"})", "application/json");
    } else {
      res.status = 401;
      // The refusal echoes the token it was sent, so the body that reaches the page shows which
      // attempt it belongs to: "Bearer fresh" is the second.
      res.set_content(R"({"code":"desktop_token_expired","n":")" + req.get_header_value("Authorization") + "\"}",
                      "application/json");
    }
  });
  LinkFixture f(fake.origin());
  store_session(f.link, "stale", "rt-1");
  auto a = proxy_api_request(f.link, page_request("GET", "/api/x"));
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(body_of(a)["n"], "Bearer fresh");
  EXPECT_EQ(fake.count("/api/x"), 2u);
  // The second refusal has the same code as the first, yet must not start another refresh;
  // otherwise a service that keeps refusing would be asked without end.
  EXPECT_EQ(fake.count("/api/desktop/auth/refresh"), 1u);
}

TEST(Proxy, RefreshThatCannotReachTheServiceAnswersOffline) {
  VT_REQUIRE_LOCAL_ORIGIN();
  FakeService fake;
  fake.answer(503, "application/json", "{}");  // the refresh says the service is down
  LinkFixture f(fake.origin());
  // A refresh token without an access token forces a refresh before anything can be forwarded.
  // That refresh is what meets the 503, so /api/x is not requested at all.
  ASSERT_TRUE(f.store.write(kRefreshTokenTarget, kCredentialUser, "rt-1").ok());
  (void)f.check.wait_for(std::chrono::milliseconds(0));
  auto a = proxy_api_request(f.link, page_request("GET", "/api/x"));
  EXPECT_EQ(a.status, 503);
  // The detail names the sign-in check and the status it got, which shows that the answer stems
  // from the refresh and not from a forwarded request.
  EXPECT_EQ(body_of(a)["detail"], "sign-in check answered 503 Service Unavailable");
  EXPECT_EQ(fake.count("/api/x"), 0u);
  // The zero wait before the request took up any signal left from the setup, so the one seen here
  // was raised by the failed refresh.
  EXPECT_TRUE(f.check.wait_for(std::chrono::milliseconds(0)));
}

TEST(Proxy, KeptHeadersLocationAndTheMark) {
  VT_REQUIRE_LOCAL_ORIGIN();
  FakeService fake;
  // The handler holds this by reference, so setting it before a request decides where that answer
  // points.
  std::string location;
  fake.on([&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", location);
    res.set_header("Set-Cookie", "s=1");
    res.set_header("Content-Encoding", "gzip");
    res.set_header("ETag", "\"v1\"");
    res.set_header("Retry-After", "5");
    res.set_header("X-Vantz-Stem-Cache", "hit");
    res.set_header("X-Other", "no");
    res.set_content("moved", "text/plain");
  });
  LinkFixture f(fake.origin());
  struct Row {
    // A location under the service's own origin is cut down to its path, which keeps the page on
    // its own scheme and host. The bare origin would leave nothing, so it becomes "/". An address
    // on another host stays whole.
    std::string sent, page_sees;
  } rows[] = {
      {fake.origin(), "/"},
      {fake.origin() + "/studio?x=1", "/studio?x=1"},
      {"https://elsewhere.example/a", "https://elsewhere.example/a"},
  };
  for (const Row& r : rows) {
    location = r.sent;
    auto a = proxy_api_request(f.link, page_request("GET", "/api/go"));
    EXPECT_EQ(a.status, 302);
    EXPECT_EQ(*a.headers.first("location"), r.page_sees);
    EXPECT_EQ(*a.headers.first("etag"), "\"v1\"");
    EXPECT_EQ(*a.headers.first("retry-after"), "5");
    EXPECT_EQ(*a.headers.first("x-vantz-stem-cache"), "hit");
    EXPECT_EQ(*a.headers.first("content-type"), "text/plain");
    EXPECT_EQ(*a.headers.first("x-vantz-desktop-proxy"), "1");
    // Content-Encoding must not be passed on: the page would try to unpack a body that reaches it
    // as plain text.
    for (const char* dropped : {"set-cookie", "content-encoding", "x-other"})
      EXPECT_FALSE(a.headers.first(dropped)) << dropped;
    EXPECT_EQ(a.body, "moved");
  }
}

// Uses a hand-made answer, so no service has to listen at an https address. The www form of the
// host counts as the origin itself, and its location is cut to the path just the same.
TEST(Proxy, LocationBelowTheWwwFormOfAnHttpsOrigin) {
  WebsiteAnswer answer;
  answer.status = 301;
  answer.headers.add("Location", "https://www.vantztolve.example/studio?x=1");
  LinkFixture f("https://vantztolve.example");
  auto a = forward_upstream_response(f.link, answer);
  EXPECT_EQ(*a.headers.first("location"), "/studio?x=1");
  // The old headers go first; otherwise the earlier Location would still be found ahead of the new
  // one.
  answer.headers = {};
  // The path holds the raw bytes of "é". Such a location is left out of the answer altogether,
  // although it lies under the origin.
  answer.headers.add("Location", "https://vantztolve.example/\xC3\xA9");
  EXPECT_FALSE(forward_upstream_response(f.link, answer).headers.first("location"));
}

TEST(Proxy, BadUpstreamAnswersGive502) {
  VT_REQUIRE_LOCAL_ORIGIN();
  const std::string bad = R"({"error":"Bad upstream response"})";
  {
    FakeService fake;
    fake.answer(200, "application/json", std::string(4096, 'x'));
    HttpClientSettings small = https_client_settings(website_origin());
    // The service sends 4096 bytes against a limit of 1024, so the answer is turned down for its
    // size although status and type are fine.
    small.max_body_bytes = 1024;
    LinkFixture f(fake.origin(), small);
    auto a = proxy_api_request(f.link, page_request("GET", "/api/big"));
    EXPECT_EQ(a.status, 502);
    EXPECT_EQ(a.body, bad);
  }
  // The first reply has no status line, the second a control character in a header value. Both
  // give 502 and not the offline answer, because the service was reached and just can't be
  // understood.
  for (const char* reply : {"NOT HTTP AT ALL\r\n\r\n",
                            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\x01\r\nContent-Length: 2\r\n\r\nok"}) {
    test::RawService raw(reply);
    LinkFixture f(raw.origin());
    auto a = proxy_api_request(f.link, page_request("GET", "/api/weird"));
    EXPECT_EQ(a.status, 502) << reply;
    EXPECT_EQ(a.body, bad);
    auto v = forward_video_request(f.link, page_request("GET", "/videos/tour.mp4"));
    EXPECT_EQ(v.status, 502);
  }
}

// What the HTTP client would refuse to build is the caller's fault, not the
// network's: 400 with the reason, nothing sent, the online state untouched.
TEST(Proxy, RequestsThatCannotBeSentOnAreTheCallersFault) {
  VT_REQUIRE_LOCAL_ORIGIN();
  FakeService fake;
  fake.answer(200, "application/json", "{}");
  LinkFixture f(fake.origin());
  struct Row {
    // The error text is the middle of the message: the check puts "This request can't be
    // forwarded: " before it and a full stop after it. A row with an empty header name adds no
    // header.
    std::string method, target, header, value, error;
  } rows[] = {
      {"POST", "/api/x", "Content-Type", "application/json\x7f", "its content-type header holds a control character"},
      {"GET", "/api/x", "Accept", "a\x01b", "its accept header holds a control character"},
      {"GET", "/videos/tour.mp4", "Range", "bytes=0-\x1f", "its range header holds a control character"},
      {"G(T", "/api/x", "", "", "its method isn't valid"},
      {"GET", "/api/a b", "", "", "its address holds characters that aren't allowed"},
      {"GET", "/api/caf\xC3\xA9", "", "", "its address holds characters that aren't allowed"},
      {"GET", "/videos/a\x7f.mp4", "", "", "its address holds characters that aren't allowed"},
      // Steps that would leave the route once the service resolves them.
      {"GET", "/api/../downloads/windows/stable.json", "", "", "its address holds a \".\" or \"..\" step"},
      {"GET", "/api/cloud/google/files/%2E%2e/content", "", "", "its address holds a \".\" or \"..\" step"},
      {"POST", "/api/x/./y", "", "", "its address holds a \".\" or \"..\" step"},
      {"GET", "/api/x/..", "", "", "its address holds a \".\" or \"..\" step"},
      {"GET", "/videos/%2e./downloads/x", "", "", "its address holds a \".\" or \"..\" step"},
  };
  const uint64_t version = f.net.watch_version();
  // The step rows cover both spellings of a dot: "%2E%2e" and "%2e." are refused like "..",
  // whichever case the hex digits have.
  for (const auto& row : rows) {
    ProtocolRequest r = page_request(row.method, row.target);
    if (!row.header.empty()) r.headers.add(row.header, row.value);
    auto a = row.target.starts_with("/videos/") ? forward_video_request(f.link, r) : proxy_api_request(f.link, r);
    EXPECT_EQ(a.status, 400) << row.target << " " << a.body;
    // The whole object is compared, so a refusal holds "error" and nothing else, in particular no
    // "code" that could pass for an offline answer.
    EXPECT_EQ(body_of(a), (nlohmann::json{{"error", "This request can't be forwarded: " + row.error + "."}}));
  }
  EXPECT_TRUE(fake.seen().empty());
  EXPECT_EQ(f.net.watch_version(), version);
  EXPECT_TRUE(f.net.online());

  // A tab is fine, and a header that is not passed on is not looked at.
  ProtocolRequest fine = page_request("GET", "/api/x?q=%20a");
  fine.headers.add("Accept", "a\tb");
  fine.headers.add("X-Not-Sent", "\x01");
  EXPECT_EQ(proxy_api_request(f.link, fine).status, 200);
  // Dots within a name, three of them, or in the query are no steps.
  EXPECT_EQ(proxy_api_request(f.link, page_request("GET", "/api/a..b/.../.c?up=../x")).status, 200);
  EXPECT_EQ(fake.seen().size(), 2u);
}

TEST(Proxy, VideosGoWithoutATokenAndAnswerOfflineOnFailure) {
  VT_REQUIRE_LOCAL_ORIGIN();
  FakeService fake;
  fake.answer(206, "video/mp4", "frames");
  LinkFixture f(fake.origin());
  // A session is stored on purpose: the missing Authorization header below then shows that videos
  // go without the token, not that there was none to send.
  store_session(f.link, "warm", "rt");
  f.net.set_online(false, "down");  // not consulted for videos
  ProtocolRequest r = page_request("GET", "/videos/tour.mp4?t=1");
  r.headers.add("Range", "bytes=0-5");
  auto a = forward_video_request(f.link, r);
  EXPECT_EQ(a.status, 206);
  EXPECT_EQ(a.body, "frames");
  auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].has_header("Authorization"));
  EXPECT_EQ(seen[0].header("Range"), "bytes=0-5");

  // The state was not set to offline for this fixture, so the offline answer comes from the failed
  // attempt itself.
  LinkFixture gone(test::closed_origin());
  auto off = forward_video_request(gone.link, page_request("GET", "/videos/tour.mp4"));
  EXPECT_EQ(off.status, 503);
  EXPECT_EQ(body_of(off)["code"], "desktop_offline");
  EXPECT_FALSE(body_of(off)["detail"].get<std::string>().empty());
}

// A slash or a character outside ASCII becomes one "_" each, counted in characters and not bytes:
// the two bytes of "é" and the four of the emoji leave a single "_". Paths can therefore share a
// file, as "a_b" and "a/b" do. Routes match whole steps: "profiles" matches alone or before a
// slash, "profilesx" doesn't, and "system/packages" needs its slash.
TEST(CatalogueCopy, RoutesAndFileNames) {
  struct Row {
    const char* path;
    bool catalogue;
    const char* file;
  } rows[] = {
      {"/api/controllers/profiles", true, "_api_controllers_profiles.json"},
      {"/api/controllers/profiles/pioneer-ddj-200", true, "_api_controllers_profiles_pioneer-ddj-200.json"},
      {"/api/controllers/profiles/a_b", true, "_api_controllers_profiles_a_b.json"},
      {"/api/controllers/profiles/a/b", true, "_api_controllers_profiles_a_b.json"},
      {"/api/controllers/profiles/caf\xC3\xA9", true, "_api_controllers_profiles_caf_.json"},
      {"/api/controllers/profiles/\xF0\x9F\x8E\xA7", true, "_api_controllers_profiles__.json"},
      {"/api/controllers/profiles/", true, "_api_controllers_profiles_.json"},
      {"/api/controllers/directory", true, "_api_controllers_directory.json"},
      {"/api/controllers/system/directory", true, "_api_controllers_system_directory.json"},
      {"/api/controllers/system/registry", true, "_api_controllers_system_registry.json"},
      {"/api/controllers/system/packages/", true, "_api_controllers_system_packages_.json"},
      {"/api/controllers/system/packages", false, ""},
      {"/api/controllers/validate", false, ""},
      {"/api/controllers/community", false, ""},
      {"/api/controllers/profilesx", false, ""},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(is_catalogue_route(r.path), r.catalogue) << r.path;
    if (r.catalogue) {
      EXPECT_EQ(catalogue_file_name(r.path), r.file) << r.path;
    }
  }
}

TEST(CatalogueCopy, OnlySignedInSuccessfulGetsAreKept) {
  VT_REQUIRE_LOCAL_ORIGIN();
  FakeService fake;
  // The status is shared with the handler and repeated in the body, so the kept file shows which
  // answer wrote it: {"n":200} has to outlast the 304, 404 and 500.
  int status = 200;
  fake.on([&](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(R"({"n":)" + std::to_string(status) + "}", "application/json");
  });
  LinkFixture f(fake.origin());
  const std::string file = "cache/api/_api_controllers_profiles_x.json";
  // Signed out: forwarded, never stored.
  (void)proxy_api_request(f.link, page_request("GET", "/api/controllers/profiles/x"));
  EXPECT_FALSE(std::filesystem::exists(f.dir / file));
  store_session(f.link, "warm", "rt");
  (void)proxy_api_request(f.link, page_request("POST", "/api/controllers/profiles/x"));
  EXPECT_FALSE(std::filesystem::exists(f.dir / file));
  (void)proxy_api_request(f.link, page_request("GET", "/api/controllers/profiles/x"));
  EXPECT_EQ(f.dir.read(file), R"({"n":200})");
  for (int s : {304, 404, 500}) {
    status = s;
    (void)proxy_api_request(f.link, page_request("GET", "/api/controllers/profiles/x"));
    EXPECT_EQ(f.dir.read(file), R"({"n":200})") << s;
  }
}

// The start page's "user" is whom the web service's access status last named
// while signed in, until the session ends.
TEST(Proxy, TheAccessStatusNamesTheSignedInUser) {
  VT_REQUIRE_LOCAL_ORIGIN();
  FakeService fake;
  std::string body;
  fake.on([&](const httplib::Request&, httplib::Response& res) { res.set_content(body, "application/json"); });
  LinkFixture f(fake.origin());
  // Sets the next answer, sends one request and reads the user back through auth_status_json. The
  // checks build on each other, since what one answer changed is still there for the next.
  auto user_after = [&](std::string answer, const char* path = kAccessStatusPath) {
    body = std::move(answer);
    (void)proxy_api_request(f.link, page_request("GET", path));
    return auth_status_json(f.link)["user"];
  };
  const std::string dj = R"({"access":"ok","user":{"id":7,"username":"dj","email":"dj@example.com","name":"DJ A"}})";
  EXPECT_TRUE(user_after(dj).is_null()) << "signed out: no one is named";
  store_session(f.link, "warm", "rt");
  // The service's "id" and "access" don't show up: the status passes on these three fields.
  const nlohmann::json named = {{"email", "dj@example.com"}, {"name", "DJ A"}, {"username", "dj"}};
  EXPECT_EQ(user_after(dj), named);
  EXPECT_EQ(user_after(R"({"user":5})"), named) << "an answer of another shape changes nothing";
  EXPECT_EQ(user_after("not json"), named);
  // The shape is right but the route is not, so the name stays.
  EXPECT_EQ(user_after(R"({"user":{"username":"x"}})", "/api/online/other"), named);
  // A new user replaces the old one as a whole: the missing email and the name that isn't text
  // become null instead of keeping the earlier values.
  EXPECT_EQ(user_after(R"({"user":{"username":"dj2","name":3}})"),
            (nlohmann::json{{"email", nullptr}, {"name", nullptr}, {"username", "dj2"}}));
  EXPECT_TRUE(user_after(R"({"user":null})").is_null());
  // Named again first, so that the null after clear_session is due to the end of the session and
  // not to the null answer above.
  EXPECT_EQ(user_after(dj), named);
  clear_session(f.link);
  EXPECT_TRUE(auth_status_json(f.link)["user"].is_null());
}

TEST(CatalogueCopy, OfflineFallsBackToTheEmbeddedCopyThen503) {
  LinkFixture f(test::closed_origin());
  f.net.set_online(false, "down");
  // Knows a single path, which pins that the embedded copy is looked up under the same file name
  // as the kept one, below a fixed folder.
  f.link.bundled_file = [](const std::string& path) -> std::optional<std::string> {
    if (path == "/online/desktop/controller-profiles/_api_controllers_directory.json") return "{\"bundled\":1}";
    return std::nullopt;
  };
  auto a = proxy_api_request(f.link, page_request("GET", "/api/controllers/directory"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"bundled\":1}");
  EXPECT_EQ(*a.headers.first("x-vantz-desktop-cache"), "bundled");
  EXPECT_EQ(*a.headers.first("content-type"), "application/json; charset=utf-8");
  // No embedded file exists for the first path, and a POST gets no copy even where one exists, so
  // both end in 503.
  EXPECT_EQ(proxy_api_request(f.link, page_request("GET", "/api/controllers/registry")).status, 503);
  EXPECT_EQ(proxy_api_request(f.link, page_request("POST", "/api/controllers/directory")).status, 503);
  // A kept copy wins over the embedded one, served as it is.
  f.dir.write("cache/api/_api_controllers_directory.json", "not json");
  auto kept = proxy_api_request(f.link, page_request("GET", "/api/controllers/directory"));
  EXPECT_EQ(kept.body, "not json");
  EXPECT_EQ(*kept.headers.first("x-vantz-desktop-cache"), "offline");
}

// Spaces, tabs and line ends may follow the value, anything else makes the whole text null. Empty
// text gives null as well and doesn't throw.
TEST(ParseJsonOrNull, TrailingWhitespaceOnly) {
  EXPECT_EQ(parse_json_or_null("{\"a\":1} \t\r\n")["a"], 1);
  EXPECT_TRUE(parse_json_or_null("{} x").is_null());
  EXPECT_TRUE(parse_json_or_null("").is_null());
}

}  // namespace
}  // namespace vt::app
