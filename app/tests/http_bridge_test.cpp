/*
 * Checks two ways into the app's request handling: an HTTP method, target, headers and body
 * converted into a ProtocolRequest, and a web view's custom-scheme request answered by a handler
 * built over a front-end table and a Runtime. The conversion returns its result directly, while
 * the handler answers through a callback.
 */
#include "app/protocol/http_bridge.h"

#include <gtest/gtest.h>

#include <future>

#include "app/runtime.h"
#include "app/tests/asset_fixture.h"

namespace vt::app {
namespace {

TEST(HttpBridge, LoopbackTargetsBecomeRequestsOfTheHttpOrigin) {
  HeaderList headers;
  headers.add("Origin", "http://vantztolve.localhost");
  ProtocolRequest r = protocol_request_from_http("POST", "/__desktop/stems/lookup?sha=a%2Fb", headers, "body");
  // The escape %2F stays as it came, in the URI and in the query; decoded, the value would read
  // a/b.
  EXPECT_EQ(r.uri, "http://vantztolve.localhost/__desktop/stems/lookup?sha=a%2Fb");
  EXPECT_EQ(r.path(), "/__desktop/stems/lookup");
  EXPECT_EQ(r.query(), "sha=a%2Fb");
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.body, "body");
  EXPECT_EQ(*r.headers.first("origin"), "http://vantztolve.localhost");

  // A target that is already absolute is taken as it is, without a second origin in front.
  EXPECT_EQ(protocol_request_from_http("GET", "http://vantztolve.localhost/x", {}, "").uri,
            "http://vantztolve.localhost/x");
}

TEST(HttpBridge, WebViewSchemeHandlerAnswersThroughTheRuntime) {
  auto assets = testing::make_front_end_table();
  // The handler is given the addresses of the table and the runtime, so both are declared before
  // it and outlive it.
  Runtime runtime;
  os::SchemeHandler handler = make_scheme_handler({nullptr, &assets.table, &runtime});

  struct Case {
    const char* url;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"vantztolve://localhost/online/js/studio.js", {}, 200},
      {"vantztolve://localhost/__desktop/info", {{"Origin", "https://evil.example"}}, 403},
      {"vantztolve://localhost/nothing.css", {}, 404},
  };
  for (const auto& c : cases) {
    // The promise lets the test wait for the answer whichever thread delivers it. A handler that
    // never answered would hang the test here.
    std::promise<os::SchemeResponse> answer;
    handler(os::SchemeRequest{"GET", c.url, c.headers, ""},
            [&](os::SchemeResponse r) { answer.set_value(std::move(r)); });
    os::SchemeResponse r = answer.get_future().get();
    EXPECT_EQ(r.status, c.status) << c.url;
    if (c.status == 200) {
      EXPECT_EQ(r.body, "window.VantzStudio = {};");
      EXPECT_EQ(r.headers.front().first, "Content-Type");
    }
  }
}

}  // namespace
}  // namespace vt::app
