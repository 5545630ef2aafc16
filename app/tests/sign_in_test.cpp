/*
 * The tests run the desktop sign-in from start to end: start_sign_in gives the web service a
 * redirect address on a loopback port, a request to that port brings back a code, and a background
 * task trades the code for tokens. Most tests put FakeService on the service's side and write the
 * browser's requests as raw bytes, while one runs a real WebService with a played browser. The
 * sign-in state is shared with the background task, so the tests read it under its mutex. They
 * also wait for the sign-in to end before checking its outcome.
 */
#include <gtest/gtest.h>

#include "app/account/sign_in.h"
#include "tools/vt-webservice/web_service.h"
#include "web_link_fixture.h"

namespace vt::app {
namespace {

using test::FakeService;
using test::LinkFixture;
using test::TaskThreads;

// Returns a copy made under the lock, so a caller can look at several fields of one moment while
// the sign-in task goes on changing the shared state.
SignInState sign_in_state(LinkFixture& f) {
  std::lock_guard lock(f.account.sign_in_mutex);
  return f.account.sign_in;
}

// Everything the peer sends until it closes the connection.
std::string read_to_close(asio::ip::tcp::socket& s) {
  std::string answer;
  asio::error_code ec;
  std::array<char, 4096> buf;
  // Asio reports the peer's close as an error (eof), so a normal end and a broken connection both
  // leave the loop with whatever had arrived by then.
  for (;;) {
    size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) break;
    answer.append(buf.data(), n);
  }
  return answer;
}

// Sends raw bytes to the loopback port and gives back the whole answer.
std::string raw_exchange(uint16_t port, const std::string& bytes) {
  // Only blocking calls are used, so the io_context needs no run(). The connect and write
  // overloads without an error code throw, which fails the test if nothing listens on the port.
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address_v4("127.0.0.1"), port});
  asio::write(s, asio::buffer(bytes));
  return read_to_close(s);
}

uint16_t port_of(const std::string& redirect_uri) {
  return uint16_t(std::stoi(redirect_uri.substr(std::string("http://127.0.0.1:").size())));
}

// The web service's side of a sign-in "req-1" that any code completes;
// `redirect` gets the listener's address the program sent.
void serve_sign_in(FakeService& fake, std::string& redirect) {
  // The handler keeps references to both arguments, so they have to outlive the requests it
  // answers.
  fake.on([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/api/desktop/auth/start") {
      // This is written before the start reply goes out, so the address is there once
      // start_sign_in has returned 200.
      redirect = nlohmann::json::parse(req.body)["redirectUri"];
      res.set_content(R"({"requestId":"req-1","approveUrl":")" + fake.origin() + R"(/approve"})",
                      "application/json");
    } else {
      res.set_content(R"({"accessToken":"a","refreshToken":"r"})", "application/json");
    }
  });
}

// A sign-in started against a stand-in service that `serve_sign_in` runs.
struct StartedSignIn {
  // Member order matters here. Members are built from top to bottom, so the service and the
  // redirect text exist before the handler refers to them, and the sign-in starts last.
  // Destruction runs the other way, so the tasks go before the fixture and service they work with.
  FakeService fake;
  std::string redirect;
  // The comma expression installs the handler first and then yields the origin for the fixture, so
  // the service can answer before anything calls it.
  LinkFixture f{(serve_sign_in(fake, redirect), fake.origin())};
  TaskThreads tasks;
  int status = start_sign_in(f.link, tasks.spawner()).status;
  // A failed start may leave the redirect empty, and port_of would throw on that inside the
  // constructor. Port 0 lets the test report the status through its own assertion instead.
  uint16_t port = status == 200 ? port_of(redirect) : 0;
};

TEST(ProofKey, VerifierAndChallengeShapes) {
  std::string v = make_code_verifier();
  EXPECT_EQ(v.size(), 64u);
  // Finding no character outside this set means the verifier can stand in a URL or form without
  // escaping.
  EXPECT_EQ(v.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_NE(make_code_verifier(), v);
  // The example pair of the proof-key standard.
  EXPECT_EQ(code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // The bytes ff fe are the bits 111111 111111 1110, and the last group is filled up to 111000.
  // That gives 63, 63 and 56, which are "_", "_" and "4" in the URL-safe alphabet. Ordinary base64
  // would give "//4=", so this covers both the changed alphabet and the dropped padding.
  EXPECT_EQ(base64url("\xff\xfe"), "__4");
}

TEST(SignIn, CompletesWhenTheBrowserApproves) {
  VT_REQUIRE_LOCAL_ORIGIN();
  webservice::WebService service({});
  ASSERT_TRUE(service.start());
  LinkFixture f(service.origin());
  std::string opened;
  f.link.open_in_browser = [&](const std::string& url) {
    opened = url;
    return true;
  };
  int brought_forward = 0;
  f.link.bring_main_window_forward = [&] { ++brought_forward; };
  TaskThreads tasks;
  auto started = start_sign_in(f.link, tasks.spawner());
  ASSERT_EQ(started.status, 200) << started.body.dump();
  EXPECT_TRUE(started.body["active"].get<bool>());
  EXPECT_TRUE(started.body["browserOpened"].get<bool>());
  EXPECT_EQ(started.body["approveUrl"], opened);
  EXPECT_TRUE(started.body["userCode"].is_string());
  // A second start while waiting starts nothing.
  auto again = start_sign_in(f.link, tasks.spawner());
  EXPECT_EQ(again.body, started.body);
  // One thread after two starts shows that the second call joined the waiting sign-in and did not
  // open another listener task.
  EXPECT_EQ(tasks.threads.size(), 1u);

  auto visit = test::play_browser(service.origin(), opened);
  // The approval answers with a redirect, and following it is what brings the code to the loopback
  // port.
  EXPECT_EQ(visit.approve_status, 303);
  EXPECT_EQ(visit.callback_status, 200);
  EXPECT_NE(visit.callback_body.find("Signed in to Vantz Tolve DJ"), std::string::npos);
  EXPECT_NE(visit.callback_body.find("Go back to the app. You can close this tab."), std::string::npos);
  EXPECT_EQ(visit.callback_body.find("<script"), std::string::npos);
  ASSERT_TRUE(test::wait_sign_in_done(f));
  // The state can read as done while the task is still in its last steps. Joining makes all its
  // effects, such as the plain int brought_forward, visible here before they are checked.
  tasks.threads.back().join();
  tasks.threads.clear();

  auto state = sign_in_state(f);
  EXPECT_FALSE(state.active);
  EXPECT_FALSE(state.error.has_value());
  EXPECT_TRUE(f.signed_in());
  // With a start position of 0, rfind can match only at the beginning, so a result of 0 means the
  // stored secret starts with "rt-".
  EXPECT_EQ(f.store.secret(kRefreshTokenTarget)->rfind("rt-", 0), 0u);
  EXPECT_EQ(brought_forward, 1);
  auto token = get_access_token(f.link);
  EXPECT_EQ(token.kind, TokenOutcome::Token);
  EXPECT_EQ(service.refresh_requests(), 0);  // the sign-in left a warm token
  auto status = auth_status_json(f.link);
  EXPECT_TRUE(status["signedIn"].get<bool>());
  EXPECT_EQ(status["signIn"]["active"], false);
}

TEST(SignIn, LoopbackAnswersOnlyItsOneExpectedRequest) {
  VT_REQUIRE_LOCAL_ORIGIN();
  StartedSignIn started;
  ASSERT_EQ(started.status, 200);
  auto& fake = started.fake;
  auto& f = started.f;
  auto& tasks = started.tasks;
  const uint16_t port = started.port;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string not_found = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  const std::string right = "GET /callback?code=c1&state=req-1 HTTP/1.1\r\n";
  // Each entry spoils something in an otherwise acceptable request: the path, the state, the
  // method, the code, a trailing slash, the request line or the Host header. The entry with port +
  // 1 shows that the port in Host is compared as well as the name.
  const std::string refused[] = {
      "GET /favicon.ico HTTP/1.1\r\n" + host + "\r\n",
      "GET /callback?code=c1&state=other HTTP/1.1\r\n" + host + "\r\n",
      "POST /callback?code=c1&state=req-1 HTTP/1.1\r\n" + host + "\r\n",
      "GET /callback?state=req-1 HTTP/1.1\r\n" + host + "\r\n",
      "GET /callback/?code=c1&state=req-1 HTTP/1.1\r\n" + host + "\r\n",
      "GET\r\n" + host + "\r\n",
      "\xff\xfe garbage\r\n\r\n",
      // The right request under another name (a page that rebinds its own
      // name to 127.0.0.1), or under none.
      right + "Host: evil.example:" + std::to_string(port) + "\r\nOrigin: http://evil.example\r\n\r\n",
      right + "Host: 127.0.0.1:" + std::to_string(port + 1) + "\r\n\r\n",
      right + "\r\n",
  };
  // A refusal must not use up the sign-in. It stays active after each entry, and the good request
  // at the end still gets through on the same port.
  for (const std::string& request : refused) {
    EXPECT_EQ(raw_exchange(port, request), not_found) << request;
    EXPECT_TRUE(sign_in_state(f).active);
  }
  // Two codes: the last one counts; "+" and escapes are decoded.
  std::string ok = raw_exchange(port, "GET /callback?code=first&state=req-1&code=sec%6Fnd+x HTTP/1.1\r\nhost: LOCALHOST:" +
                                          std::to_string(port) + "\r\n\r\n");
  // The answer is checked in two parts around the Content-Length number, so the page's wording can
  // change without touching this test.
  EXPECT_EQ(ok.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ", 0), 0u);
  EXPECT_NE(ok.find("\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n<!DOCTYPE html>"), std::string::npos);
  ASSERT_TRUE(test::wait_sign_in_done(f));
  auto seen = fake.seen();
  // The sign-in has ended, so the newest request the service saw is the code exchange.
  ASSERT_EQ(seen.back().path, "/api/desktop/auth/token");
  auto body = nlohmann::json::parse(seen.back().body);
  EXPECT_EQ(body["code"], "second x");
  EXPECT_EQ(body["codeVerifier"].get<std::string>().size(), 64u);
  EXPECT_EQ(body["deviceId"], f.account.device_id);
  // The port is closed once the callback came.
  tasks.threads.back().join();
  tasks.threads.clear();
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  asio::error_code ec;
  s.connect({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
  EXPECT_TRUE(ec);
}

TEST(SignIn, ACallbackInPiecesIsReadWholeWhileOtherConnectionsAreServed) {
  VT_REQUIRE_LOCAL_ORIGIN();
  StartedSignIn started;
  ASSERT_EQ(started.status, 200);
  auto& fake = started.fake;
  auto& f = started.f;
  const uint16_t port = started.port;
  const asio::ip::tcp::endpoint listener{asio::ip::make_address_v4("127.0.0.1"), port};
  asio::io_context io;
  asio::error_code ec;
  // The browser's request comes in two pieces; a connection that sends
  // nothing and another request arrive in between.
  asio::ip::tcp::socket callback(io), silent(io);
  callback.connect(listener, ec);
  ASSERT_FALSE(ec);
  // The cut falls inside the word "state", so a listener that judged the request after its first
  // read would refuse it.
  asio::write(callback, asio::buffer(std::string("GET /callback?code=c1&sta")), ec);
  // This socket stays open and sends nothing. A listener that served one connection at a time
  // would be stuck on it or on the half-sent callback, and the next exchange would not return.
  silent.connect(listener, ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(raw_exchange(port, "GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n"),
            "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(sign_in_state(f).active);
  // "sta" from the first piece and "te=req-1" from this one make up the expected state parameter.
  asio::write(callback, asio::buffer("te=req-1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n"), ec);
  const std::string answer = read_to_close(callback);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  ASSERT_TRUE(test::wait_sign_in_done(f));
  EXPECT_EQ(nlohmann::json::parse(fake.seen().back().body)["code"], "c1");
  EXPECT_TRUE(f.signed_in());
}

TEST(SignIn, StartFailures) {
  VT_REQUIRE_LOCAL_ORIGIN();
  struct Row {
    int status;
    std::string body;
    std::string error;
  };
  FakeService fake;
  const std::string o = fake.origin();
  std::vector<Row> rows = {
      {400, R"({"error":"Device not allowed"})", "Device not allowed"},
      {500, "oops", "Could not start sign-in"},
      // Below the origin means after "/": a look-alike host is refused.
      {200, R"({"requestId":"r","approveUrl":")" + o + R"(.evil.net/approve"})",
       "Unexpected sign-in address from the server"},
      {200, R"({"requestId":"r","approveUrl":"https://elsewhere.example/approve"})",
       "Unexpected sign-in address from the server"},
      {200, R"({"requestId":"r"})", "Unexpected sign-in address from the server"},
  };
  for (const Row& r : rows) {
    fake.answer(r.status, "application/json", r.body);
    // A new fixture for each row keeps the error of one row out of the next.
    LinkFixture f(o);
    TaskThreads tasks;
    auto a = start_sign_in(f.link, tasks.spawner());
    // The caller gets 502 whatever the service answered, even for a 200 that carries an unusable
    // address.
    EXPECT_EQ(a.status, 502) << r.body;
    EXPECT_EQ(a.body["error"], r.error);
    EXPECT_EQ(sign_in_state(f).error, r.error);
    EXPECT_FALSE(sign_in_state(f).active);
    EXPECT_TRUE(tasks.threads.empty());
  }
  LinkFixture offline(test::closed_origin());
  TaskThreads tasks;
  auto a = start_sign_in(offline.link, tasks.spawner());
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.body["error"], "You're offline. Connect to the internet to sign in.");
}

TEST(SignIn, CancelTimeOutAndExchangeFailuresEndTheSignIn) {
  VT_REQUIRE_LOCAL_ORIGIN();
  struct Row {
    // This text is pasted unquoted into the JSON reply, so "600" arrives as a number of seconds.
    const char* expires_in;
    bool cancel;
    int token_status;
    const char* token_body;
    std::optional<std::string> error;
  } rows[] = {
      {"600", true, 200, "{}", std::nullopt},
      {"1", false, 200, "{}", "Sign-in timed out. Try again."},
      {"600", false, 400, R"({"error":"Code expired"})", "Code expired"},
      {"600", false, 400, "{}", "Sign-in failed"},
      {"600", false, 200, R"({"accessToken":"a"})", "Sign-in response is missing tokens"},
  };
  for (const Row& r : rows) {
    FakeService fake;
    std::string redirect;
    fake.on([&](const httplib::Request& req, httplib::Response& res) {
      if (req.path == "/api/desktop/auth/start") {
        redirect = nlohmann::json::parse(req.body)["redirectUri"];
        res.set_content(std::string(R"({"requestId":"q","expiresIn":)") + r.expires_in +
                            R"(,"approveUrl":")" + fake.origin() + R"(/a"})",
                        "application/json");
      } else {
        res.status = r.token_status;
        res.set_content(r.token_body, "application/json");
      }
    });
    LinkFixture f(fake.origin());
    TaskThreads tasks;
    ASSERT_EQ(start_sign_in(f.link, tasks.spawner()).status, 200);
    if (r.cancel) {
      cancel_sign_in(f.link);
    } else if (r.token_status != 200 || std::string(r.token_body) != "{}") {
      const uint16_t port = port_of(redirect);
      std::string page = raw_exchange(
          port, "GET /callback?code=c&state=q HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
      EXPECT_EQ(page.rfind("HTTP/1.1 200 OK", 0), 0u);  // shown even when the exchange fails
    }
    ASSERT_TRUE(test::wait_sign_in_done(f, std::chrono::seconds(5))) << r.token_body;
    // A cancel leaves no error at all, which the first row expresses as nullopt.
    EXPECT_EQ(sign_in_state(f).error, r.error) << r.token_body;
    EXPECT_FALSE(f.signed_in());
  }
}

TEST(SignIn, ExpiresInOtherThanAWholeNonNegativeNumberMeansTenMinutes) {
  VT_REQUIRE_LOCAL_ORIGIN();
  for (const char* expires : {"-5", "1.5", "\"60\"", "null"}) {
    FakeService fake;
    fake.on([&](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(R"({"requestId":"q","expiresIn":)") + expires + R"(,"approveUrl":")" +
                          fake.origin() + R"(/a"})",
                      "application/json");
    });
    LinkFixture f(fake.origin());
    TaskThreads tasks;
    ASSERT_EQ(start_sign_in(f.link, tasks.spawner()).status, 200);
    // The pause outlasts one second, so cutting 1.5 down to 1, or taking -5 as already expired,
    // would show up as an ended sign-in.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_TRUE(sign_in_state(f).active) << expires;  // a 1 s reading would have ended it
    // Without the cancel the task would go on waiting for its callback, and the wait below would
    // not see it end.
    cancel_sign_in(f.link);
    ASSERT_TRUE(test::wait_sign_in_done(f));
  }
}

TEST(WebsiteErrorText, DebugRendering) {
  EXPECT_EQ(debug_website_error({WebsiteError::Offline, "timed \"out\"\\\n"}),
            "Offline(\"timed \\\"out\\\"\\\\\\n\")");
  EXPECT_EQ(debug_website_error({WebsiteError::Other, "x"}), "Other(\"x\")");
}

}  // namespace
}  // namespace vt::app
