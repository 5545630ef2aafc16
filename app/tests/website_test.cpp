/*
 * Runs call_website against a local fake service and checks three things: what was sent, what came
 * back and what the call did to the shared online state. LinkFixture holds the link under test and
 * that state, f.net; FakeService gives the set answer and records the requests it saw. A call
 * returns either a WebsiteAnswer, whatever its HTTP status, or a WebsiteError with a kind and a
 * text. Calls can also wake the connection probe, and a wait that sees a wake-up uses it up, so
 * the order of those waits matters. The timed tests change the state or request a stop from a
 * second thread while a call is waiting.
 */
#include <gtest/gtest.h>

#include "app/account/website.h"
#include "web_link_fixture.h"

namespace vt::app {
namespace {

using test::FakeService;
using test::LinkFixture;

// Every request waits `delay` before its JSON answer.
void answer_slowly(FakeService& fake, std::chrono::milliseconds delay) {
  // The delay is captured by value because the handler runs later, when this function has returned
  // and its parameter is gone.
  fake.on([delay](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(delay);
    res.set_content("{}", "application/json");
  });
}

TEST(WebsiteTimeout, ByMethodAndRouteWithoutTheQuery) {
  // The route must match exactly once the query is cut off: "/api/ai-stems/jobs?x=1" gets 900
  // seconds, but the same path with a closing slash falls back to the default of 45. The method
  // counts too, as a PUT to an upload route also gets 45. A request is long exactly when its limit
  // is above 45.
  struct Row {
    const char* method;
    const char* target;
    int secs;
  } rows[] = {
      {"GET", "/api/cloud/abc/content?download=1", 300},
      {"POST", "/api/ai-stems/jobs?x=1", 900},
      {"POST", "/api/ai-stems/jobs/", 45},
      {"PUT", "/api/cloud/abc/upload", 45},
      {"POST", "/api/cloud/abc/upload", 900},
      {"POST", "/api/cloud/upload", 900},
      {"GET", "/api/cloud/content", 300},
      {"GET", "/api/ai-stems/jobs/42", 45},
      {"GET", "/api/ai-stems/jobs/42/stems/vocals", 300},
      {"GET", "/api/online/status", 45},
  };
  for (const Row& r : rows) {
    WebsiteTimeout t = website_timeout(r.method, r.target);
    EXPECT_EQ(t.limit.count(), r.secs) << r.method << " " << r.target;
    EXPECT_EQ(t.long_request, r.secs > 45) << r.method << " " << r.target;
  }
}

TEST(WebsiteOrigin, PlainHttpOnlyForALocalServiceAndRefusedBeforeSending) {
  EXPECT_TRUE(origin_allows_plain_http("http://127.0.0.1"));
  EXPECT_FALSE(origin_allows_plain_http("http://127.0.0."));
  EXPECT_FALSE(origin_allows_plain_http("https://vantztolve.example"));
  // A client built for a remote service refuses http outright: `Other`, and
  // the online state is not touched.
  FakeService fake;
  fake.answer(200, "application/json", "{}");
  // The link points at the plain http fake, but its client settings were made for an https
  // service. The refusal thus comes from the settings, not from a dead address, and the fake would
  // have recorded a request had one gone out.
  LinkFixture f(fake.origin(), https_client_settings("https://vantztolve.example"));
  auto out = call_website(f.link, "GET", "/api/x", {}, "", std::nullopt);
  auto* error = std::get_if<WebsiteError>(&out);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, WebsiteError::Other);
  EXPECT_TRUE(f.net.online());
  EXPECT_EQ(f.net.watch_version(), 0u);
  EXPECT_TRUE(fake.seen().empty());
}

TEST(CallWebsite, SendsOnlyItsOwnAndTheCopiedHeaders) {
  VT_REQUIRE_LOCAL_ORIGIN();
  FakeService fake;
  fake.answer(200, "application/json", "{}");
  LinkFixture f(fake.origin());
  HeaderList page;
  page.add("Cookie", "session=secret");
  page.add("Origin", "vantztolve://localhost");
  page.add("Referer", "vantztolve://localhost/online/");
  page.add("Accept-Language", "de-DE");
  page.add("Accept-Language", "fr-FR");
  page.add("Accept-Encoding", "gzip");
  page.add("Content-Type", "application/json");
  page.add("X-Requested-With", "fetch");
  auto out = call_website(f.link, "POST", "/api/thing?x=1", page, "{\"a\":1}", "tok-1");
  ASSERT_TRUE(std::holds_alternative<WebsiteAnswer>(out));
  auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 1u);
  const auto& r = seen[0];
  EXPECT_EQ(r.path, "/api/thing");
  EXPECT_EQ(r.body, "{\"a\":1}");
  EXPECT_EQ(r.header("User-Agent"), "VantzTolveDesktop/1.0.11 (Linux; vantztolve-desktop)");
  EXPECT_EQ(r.header("X-Vantz-Client"), "desktop/1.0.11");
  EXPECT_EQ(r.header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(r.header("Accept-Language"), "de-DE");  // only the first value
  EXPECT_EQ(r.headers.count("Accept-Language"), 1u);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("X-Requested-With"), "fetch");
  // The page supplied the first four of these, and they must not be passed on. It never set
  // "Expect", which libcurl can add to a request by itself.
  for (const char* absent : {"Cookie", "Origin", "Referer", "Accept-Encoding", "Expect"})
    EXPECT_FALSE(r.has_header(absent)) << absent;
}

TEST(CallWebsite, BodiesByMethod) {
  VT_REQUIRE_LOCAL_ORIGIN();
  FakeService fake;
  fake.answer(200, "application/json", "{}");
  LinkFixture f(fake.origin());
  (void)call_website(f.link, "GET", "/api/a", {}, "not sent", std::nullopt);
  (void)call_website(f.link, "DELETE", "/api/b", {}, "", std::nullopt);
  (void)call_website(f.link, "POST", "/api/c", {}, "", std::nullopt);
  auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 3u);
  // A GET drops the body it was given and sends no length. DELETE and POST with an empty body
  // still state a length of 0.
  EXPECT_EQ(seen[0].body, "");
  EXPECT_FALSE(seen[0].has_header("Content-Length"));
  EXPECT_EQ(seen[1].method, "DELETE");
  EXPECT_EQ(seen[1].header("Content-Length"), "0");
  EXPECT_EQ(seen[2].header("Content-Length"), "0");
  EXPECT_FALSE(seen[2].has_header("Content-Type"));  // nothing curl would add
}

TEST(CallWebsite, AnswersKeepTheOnlineStateInStep) {
  VT_REQUIRE_LOCAL_ORIGIN();
  // A 200, 401 or 404 counts as the website answering even when it is not JSON. The 5xx rows count
  // only with a JSON type, "application/problem+json" included, since an error page may come from
  // something in front of the website. The type is compared with case: "APPLICATION/JSON" does not
  // count.
  struct Row {
    int status;
    const char* content_type;
    bool marks_online;  // else it only wakes the probe
  } rows[] = {
      {200, "application/json", true},
      {401, "text/plain", true},
      {404, "text/html", true},
      {503, "application/problem+json", true},
      {502, "text/html", false},
      {500, "", false},
      {503, "APPLICATION/JSON", false},
  };
  for (const Row& r : rows) {
    FakeService fake;
    fake.on([&](const httplib::Request&, httplib::Response& res) {
      res.status = r.status;
      if (*r.content_type) res.set_header("Content-Type", r.content_type);
      res.body = "x";
    });
    LinkFixture f(fake.origin());
    // Starting offline makes a change to online visible. The zero wait that follows uses up any
    // wake-up already pending, so the check after the call sees only a wake-up the call itself
    // caused.
    f.net.set_online(false, "down");
    (void)f.net.check_now().wait_for(std::chrono::milliseconds(0));
    auto out = call_website(f.link, "GET", "/api/x", {}, "", std::nullopt);
    ASSERT_TRUE(std::holds_alternative<WebsiteAnswer>(out)) << r.status;
    EXPECT_EQ(std::get<WebsiteAnswer>(out).status, r.status);
    EXPECT_EQ(f.net.online(), r.marks_online) << r.status << " " << r.content_type;
    EXPECT_EQ(f.net.check_now().wait_for(std::chrono::milliseconds(0)), !r.marks_online) << r.status << " " << r.content_type;
    if (r.marks_online) {
      EXPECT_EQ(f.net.reason(), "the website answered");
    }
  }
}

TEST(CallWebsite, UnreachableServiceMarksOfflineAndWakesTheProbeOnce) {
  LinkFixture f(test::closed_origin());
  auto out = call_website(f.link, "GET", "/api/x", {}, "", std::nullopt);
  auto* error = std::get_if<WebsiteError>(&out);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, WebsiteError::Offline);
  EXPECT_FALSE(f.net.online());
  EXPECT_EQ(f.net.reason(), error->text);
  EXPECT_EQ(f.net.lost(), 1u);
  // This wait also consumes the wake-up. Without it the last check of this test would find the
  // first call's wake-up and could not show that the second call made none.
  EXPECT_TRUE(f.net.check_now().wait_for(std::chrono::milliseconds(0)));
  // Already offline: no change, no second wake-up.
  (void)call_website(f.link, "GET", "/api/x", {}, "", std::nullopt);
  EXPECT_EQ(f.net.lost(), 1u);
  EXPECT_FALSE(f.net.check_now().wait_for(std::chrono::milliseconds(0)));
}

TEST(CallWebsite, ControlCharacterInAHeaderValueIsABuildFailure) {
  VT_REQUIRE_LOCAL_ORIGIN();
  FakeService fake;
  fake.answer(200, "application/json", "{}");
  LinkFixture f(fake.origin());
  for (std::string bad : {std::string("a\r\nX-Injected: 1"), std::string("a\x01"), std::string("a\x7f")}) {
    HeaderList page;
    page.add("accept", bad);
    auto out = call_website(f.link, "GET", "/api/x", page, "", std::nullopt);
    auto* error = std::get_if<WebsiteError>(&out);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, WebsiteError::Other);
    EXPECT_NE(error->text.find("control character"), std::string::npos) << error->text;
    // A token with a line break cannot smuggle a header either.
    auto with_token = call_website(f.link, "GET", "/api/x", {}, "", "t\nX-Evil: 1");
    EXPECT_TRUE(std::holds_alternative<WebsiteError>(with_token));
  }
  // The values are refused before anything is sent, and a watch version still at 0 shows that the
  // online state was not touched.
  EXPECT_TRUE(fake.seen().empty());
  EXPECT_EQ(f.net.watch_version(), 0u);
  // Tab is the exception among the control characters: it is allowed in a header value and the
  // request goes through.
  HeaderList tab;
  tab.add("accept", "a\tb");
  EXPECT_TRUE(std::holds_alternative<WebsiteAnswer>(call_website(f.link, "GET", "/api/x", tab, "", std::nullopt)));
}

TEST(CallWebsite, ShortRequestGivenUpWhenTheStateTurnsOffline) {
  VT_REQUIRE_LOCAL_ORIGIN();
  FakeService fake;
  // The answer would take 1500 ms and the state turns offline after 150 ms. The bound of 1200 ms
  // below lies between the two, so only a call that was given up early can meet it.
  answer_slowly(fake, std::chrono::milliseconds(1500));
  LinkFixture f(fake.origin());
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    f.net.set_online(false, "the probe failed");
  });
  auto started = std::chrono::steady_clock::now();
  auto out = call_website(f.link, "GET", "/api/slow", {}, "", std::nullopt);
  auto took = std::chrono::steady_clock::now() - started;
  // The join comes before the assertions because ASSERT_TRUE returns on failure, and destroying a
  // thread that is still joinable ends the program.
  other.join();
  auto* error = std::get_if<WebsiteError>(&out);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, WebsiteError::Offline);
  EXPECT_EQ(error->text, "the connection was lost while waiting");
  EXPECT_LT(took, std::chrono::milliseconds(1200));
  EXPECT_EQ(f.net.reason(), "the probe failed");  // the given-up call touched nothing
  EXPECT_EQ(f.net.lost(), 1u);

  // Started offline: neither change cuts it short.
  std::thread flip([&] {
    // Both changes, at about 100 and 200 ms, fall well inside the 1500 ms wait, so the call is
    // still running when each one happens.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    f.net.set_online(true, "back");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    f.net.set_online(false, "gone again");
  });
  auto second = call_website(f.link, "GET", "/api/slow", {}, "", std::nullopt);
  flip.join();
  EXPECT_TRUE(std::holds_alternative<WebsiteAnswer>(second));
}

TEST(CallWebsite, ShortRequestStillWaitingAfterFourSecondsWakesTheProbeOnce) {
  VT_REQUIRE_LOCAL_ORIGIN();
  FakeService fake;
  // 4600 ms is past the four-second mark but far below the 45-second limit, so the probe is woken
  // and the request still gets its answer.
  answer_slowly(fake, std::chrono::milliseconds(4600));
  LinkFixture f(fake.origin());
  std::atomic<int> wakes{0};
  std::atomic<bool> done{false};
  // This thread stands in for the probe and counts wake-ups. Its waits are only 50 ms long so that
  // it soon notices done and the join does not hang.
  std::thread probe([&] {
    while (!done)
      if (f.check.wait_for(std::chrono::milliseconds(50))) ++wakes;
  });
  auto out = call_website(f.link, "GET", "/api/slow", {}, "", std::nullopt);
  done = true;
  probe.join();
  EXPECT_TRUE(std::holds_alternative<WebsiteAnswer>(out));
  EXPECT_EQ(wakes.load(), 1);
}

TEST(CallWebsite, StopTokenAbortsTheTransfer) {
  VT_REQUIRE_LOCAL_ORIGIN();
  FakeService fake;
  answer_slowly(fake, std::chrono::milliseconds(1500));
  LinkFixture f(fake.origin());
  std::stop_source stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  auto started = std::chrono::steady_clock::now();
  // The stop comes after about 100 ms and the answer after 1500, so returning within 1000 ms shows
  // that the transfer was cut off.
  auto out = call_website(f.link, "GET", "/api/cloud/x/content", {}, "", std::nullopt, stop.get_token());
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000));
  ASSERT_TRUE(std::holds_alternative<WebsiteError>(out));
  EXPECT_TRUE(f.net.online());  // a cancel says nothing about the network
}

TEST(HttpStatusText, StandardPhraseOrUnknown) {
  EXPECT_EQ(http_status_text(503), "503 Service Unavailable");
  EXPECT_EQ(http_status_text(401), "401 Unauthorized");
  EXPECT_EQ(http_status_text(201), "201 Created");
  EXPECT_EQ(http_status_text(599), "599 <unknown status code>");
}

}  // namespace
}  // namespace vt::app
