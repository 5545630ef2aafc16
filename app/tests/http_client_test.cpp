// The streamed transfer of the web-service client against a scripted local
// server: pieces in order, the head before them, redirects within the
// client's bound, a sink that stops, and the stall limit.
#include "app/http/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "web_link_fixture.h"

using namespace std::chrono_literals;
using vt::app::HttpClient;
using vt::app::HttpClientSettings;
using vt::app::HttpError;
using vt::app::HttpFailure;
using vt::app::HttpRequest;
using vt::app::HttpResponse;
using vt::app::HttpSink;

namespace {

// Zero redirects switches following off altogether; a positive number switches it on and is also
// the bound. Plain http has to be allowed because the scripted service doesn't speak TLS.
HttpClientSettings local_settings(long redirects = 0) {
  HttpClientSettings s;
  s.allow_plain_http = true;
  s.follow_redirects = redirects > 0;
  s.max_redirects = redirects;
  return s;
}

HttpRequest get(const vt::test::FakeService& service, const std::string& path) {
  HttpRequest r;
  r.url = service.origin() + path;
  // No limit on the whole request, so the stall limit handed to stream() is the one at work.
  r.timeout = 0ms;
  return r;
}

// Records what the client tells its sink. The sink's callbacks capture this, so the object must
// stay in place until the transfer ends.
struct Received {
  std::string body;
  int heads = 0;
  uint16_t status = 0;
  size_t body_when_head = 0;
  HttpSink sink(size_t stop_after = SIZE_MAX) {
    return HttpSink{[this](uint16_t s, const vt::app::HeaderList&) {
                      ++heads;
                      status = s;
                      // Stays 0 only if no piece of the body came before the head.
                      body_when_head = body.size();
                      return true;
                    },
                    [this, stop_after](std::string_view piece) {
                      body.append(piece);
                      // The piece that reaches the limit is still kept, and then the sink says
                      // stop: with a limit of 3000, 2999 bytes go on and 3000 end it.
                      return body.size() < stop_after;
                    }};
  }
};

// A body of `pieces` chunks of `size` bytes, each after `gap`.
void slow_body(httplib::Response& res, int pieces, size_t size, std::chrono::milliseconds gap) {
  // The server calls this provider after the request handler has returned, so the parameters are
  // captured by copy; references would dangle.
  res.set_chunked_content_provider("application/octet-stream", [=](size_t, httplib::DataSink& out) {
    for (int i = 0; i < pieces; ++i) {
      std::this_thread::sleep_for(gap);
      // Each chunk has a letter of its own, a, b, c and so on, starting over after 26, so the ends
      // of the body show the order.
      std::string chunk(size, char('a' + i % 26));
      // A failed write means the client has gone; giving up here spares the server the remaining
      // sleeps.
      if (!out.write(chunk.data(), chunk.size())) return false;
    }
    // Marks the end of the chunked body; without it the server would call the provider again.
    out.done();
    return true;
  });
}

}  // namespace

TEST(HttpClientStream, PiecesArriveInOrderAfterTheHeadAndNothingIsKept) {
  vt::test::FakeService service;
  service.on([](const httplib::Request&, httplib::Response& res) { slow_body(res, 5, 70000, 1ms); });
  HttpClient client(local_settings());
  Received got;
  auto outcome = client.stream(get(service, "/song"), got.sink(), 5000ms);
  // The error text is read only when the assertion fails, which is when the outcome does hold an
  // error.
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(outcome)) << std::get<HttpError>(outcome).text;
  EXPECT_EQ(std::get<HttpResponse>(outcome).status, 200);
  EXPECT_TRUE(std::get<HttpResponse>(outcome).body.empty());
  EXPECT_EQ(got.heads, 1);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body_when_head, 0u);
  // Five chunks of 70000 bytes, the first all a and the last all e, however the client cut them
  // into pieces.
  ASSERT_EQ(got.body.size(), 5u * 70000);
  EXPECT_EQ(got.body[0], 'a');
  EXPECT_EQ(got.body.back(), 'e');
}

TEST(HttpClientStream, AnAnswerWithoutABodyStillShowsItsHead) {
  vt::test::FakeService service;
  service.answer(404, "text/plain", "");
  HttpClient client(local_settings());
  Received got;
  auto outcome = client.stream(get(service, "/gone"), got.sink(), 5000ms);
  // A 404 is an answer, not an HttpError: the exchange itself worked.
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(outcome));
  EXPECT_EQ(got.heads, 1);
  EXPECT_EQ(got.status, 404);
}

TEST(HttpClientStream, RedirectsAreFollowedUpToTheClientsBound) {
  vt::test::FakeService service;
  // /r3 -> /r2 -> /r1 -> /r0, which answers.
  service.on([](const httplib::Request& req, httplib::Response& res) {
    // "/r3" without its first two characters is "3", the number of redirects still to go.
    int n = std::stoi(req.path.substr(2));
    if (n == 0) {
      res.set_content("final", "text/plain");
    } else {
      res.status = 302;
      res.set_header("Location", "/r" + std::to_string(n - 1));
    }
  });
  struct Case {
    long bound;
    const char* path;
    bool followed;
  };
  // With a bound of 3, /r3 needs exactly three redirects and passes, while /r4 needs a fourth and
  // fails.
  for (const Case& c : {Case{3, "/r3", true}, Case{3, "/r4", false}}) {
    HttpClient client(local_settings(c.bound));
    Received got;
    auto outcome = client.stream(get(service, c.path), got.sink(), 5000ms);
    if (c.followed) {
      ASSERT_TRUE(std::holds_alternative<HttpResponse>(outcome)) << c.path;
      EXPECT_EQ(got.body, "final");
      // The sink sees the final head only; the 302 answers on the way are not shown to it.
      EXPECT_EQ(got.heads, 1);
    } else {
      ASSERT_TRUE(std::holds_alternative<HttpError>(outcome)) << c.path;
      EXPECT_EQ(std::get<HttpError>(outcome).kind, HttpFailure::Redirect);
    }
  }
}

// In a build for a web service on this machine plain http reaches only
// 127.0.0.1, and a redirect the client follows keeps to the same rule.
TEST(HttpClient, PlainHttpOnlyTo127001AlsoAfterARedirect) {
  HttpClientSettings plain = local_settings();
  HttpClientSettings strict;
  struct Row {
    const char* url;
    bool plain, strict;
  } rows[] = {
      {"https://vantztolve.example/x", true, true}, {"HTTPS://vantztolve.example", true, true},
      {"http://127.0.0.1:47809/x", true, false},   {"http://127.0.0.1", true, false},
      {"http://127.0.0.1/x?y", true, false},       {"http://127.0.0.2:47809/x", false, false},
      {"http://localhost:47809/x", false, false},  {"http://127.0.0.1.evil.example/x", false, false},
      {"http://127.0.0.1@evil.example/x", false, false}, {"http://127.0.0.1:80x/", false, false},
      {"ftp://127.0.0.1/x", false, false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(vt::app::client_allows_url(plain, r.url), r.plain) << r.url;
    EXPECT_EQ(vt::app::client_allows_url(strict, r.url), r.strict) << r.url;
  }

  vt::test::FakeService service, elsewhere("127.0.0.2");
  // A port of -1 means the service couldn't bind. The URL rows above have been checked by then;
  // only the redirect part is skipped.
  if (elsewhere.origin().ends_with(":-1")) GTEST_SKIP() << "127.0.0.2 can't be bound here";
  elsewhere.answer(200, "application/octet-stream", "not our release");
  std::string location;
  service.on([&](const httplib::Request& req, httplib::Response& res) {
    // Answered before the redirect below, or the service would send the client round in a circle.
    if (req.path == "/final") return res.set_content("ours", "text/plain");
    res.status = 302;
    res.set_header("Location", location);
  });
  for (const std::string& to : {service.origin() + "/final", elsewhere.origin() + "/package",
                                "http://localhost:" + service.origin().substr(17) + "/final"}) {
    location = to;
    // Five redirects are allowed and one is needed, so a refusal can't come from the bound.
    HttpClient client(local_settings(5));
    Received got;
    auto outcome = client.stream(get(service, "/start"), got.sink(), 5000ms);
    if (to.starts_with(service.origin())) {
      ASSERT_TRUE(std::holds_alternative<HttpResponse>(outcome)) << to;
      EXPECT_EQ(got.body, "ours");
    } else {
      ASSERT_TRUE(std::holds_alternative<HttpError>(outcome)) << to;
      EXPECT_EQ(std::get<HttpError>(outcome).kind, HttpFailure::Redirect) << to;
      EXPECT_EQ(got.heads, 0) << to;
    }
  }
  // The refused redirect was never requested, not merely discarded after its answer came.
  EXPECT_TRUE(elsewhere.seen().empty());
}

TEST(HttpClientStream, ASinkThatSaysStopEndsTheTransfer) {
  vt::test::FakeService service;
  service.on([](const httplib::Request&, httplib::Response& res) { slow_body(res, 50, 1000, 1ms); });
  HttpClient client(local_settings());
  Received got;
  auto outcome = client.stream(get(service, "/song"), got.sink(3000), 5000ms);
  ASSERT_TRUE(std::holds_alternative<HttpError>(outcome));
  EXPECT_EQ(std::get<HttpError>(outcome).kind, HttpFailure::Stopped);
  // The whole body would be 50000 bytes, so the transfer was cut short rather than read to its end
  // and then reported as stopped.
  EXPECT_LT(got.body.size(), 50u * 1000);
}

TEST(HttpClientStream, ASilentServerStallsWhileASlowOneDoesNot) {
  vt::test::FakeService service;
  // Written by the test and read on the server's thread, hence atomic.
  std::atomic<int> gap_ms{0};
  service.on([&](const httplib::Request&, httplib::Response& res) {
    slow_body(res, 4, 10, std::chrono::milliseconds(gap_ms.load()));
  });
  HttpClient client(local_settings());
  // Pieces 100 ms apart under a 2 s stall limit: slow, never stalled, and
  // the whole transfer is not bounded.
  gap_ms = 100;
  Received slow;
  auto ok = client.stream(get(service, "/slow"), slow.sink(), 2000ms);
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(ok)) << std::get<HttpError>(ok).text;
  EXPECT_EQ(slow.body.size(), 40u);
  // A server that goes quiet for longer than the limit.
  gap_ms = 1500;
  Received silent;
  // The server sleeps before each piece, the first included, so 1500 ms of quiet outlast the 300
  // ms limit before any of the body has come.
  auto stalled = client.stream(get(service, "/silent"), silent.sink(), 300ms);
  ASSERT_TRUE(std::holds_alternative<HttpError>(stalled));
  EXPECT_EQ(std::get<HttpError>(stalled).kind, HttpFailure::Stalled);
}
