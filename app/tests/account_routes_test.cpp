/*
 * Drives the account routes against a WebService started inside the test, with hand-built requests
 * and answers parsed from their JSON bodies. One link is walked through its states in order:
 * signed out, sign-in started, cancelled, signed in, signed out, signed in again. Each step relies
 * on the state the previous one left, so the calls cannot be reordered.
 */
#include <gtest/gtest.h>

#include "app/protocol/desktop/account_routes.h"
#include "tools/vt-webservice/web_service.h"
#include "web_link_fixture.h"

namespace vt::app {
namespace {

ProtocolRequest request(std::string method, std::string path) {
  ProtocolRequest r;
  r.method = std::move(method);
  r.uri = "vantztolve://localhost" + path;
  return r;
}

TEST(AccountRoutes, StartStatusCancelSignOutAndNet) {
  VT_REQUIRE_LOCAL_ORIGIN();
  webservice::WebService service({});
  ASSERT_TRUE(service.start());
  test::LinkFixture f(service.origin());
  test::TaskThreads tasks;
  // A request the handler does not take comes back as an empty optional; the helper then records a
  // failure and gives a null JSON value instead of reading a missing body.
  auto call = [&](const char* method, const char* path) {
    auto a = handle_account_route(f.link, request(method, path), tasks.spawner());
    EXPECT_TRUE(a.has_value()) << method << " " << path;
    return a ? nlohmann::json::parse(a->body) : nlohmann::json();
  };
  auto status = call("GET", "/__desktop/auth/status");
  // The body was parsed and dumped again, which sorts its keys, so this text pins the exact fields
  // and nulls but not the order the route wrote them in.
  EXPECT_EQ(status.dump(),
            R"({"sessionOnly":false,"signIn":{"active":false,"approveUrl":null,"browserOpened":false,"error":null,"userCode":null},)"
            R"("signedIn":false,"user":null})");
  auto started = call("POST", "/__desktop/auth/start");
  EXPECT_TRUE(started["active"].get<bool>());
  EXPECT_FALSE(started["browserOpened"].get<bool>());  // no browser hook in tests
  EXPECT_TRUE(call("GET", "/__desktop/auth/status")["signIn"]["active"].get<bool>());
  EXPECT_EQ(call("POST", "/__desktop/auth/cancel"), nlohmann::json::parse(R"({"ok":true})"));
  // The sign-in has to be over before the status is read, since the checks below expect it
  // inactive.
  ASSERT_TRUE(test::wait_sign_in_done(f));
  status = call("GET", "/__desktop/auth/status");
  EXPECT_FALSE(status["signIn"]["active"].get<bool>());
  EXPECT_TRUE(status["signIn"]["error"].is_null());  // a cancel is no failure

  test::sign_in_through_browser(f);
  EXPECT_TRUE(call("GET", "/__desktop/auth/status")["signedIn"].get<bool>());
  EXPECT_EQ(call("POST", "/__desktop/auth/signout")["ok"], true);
  EXPECT_FALSE(f.signed_in());

  auto net = call("GET", "/__desktop/net");
  for (const char* key : {"online", "since", "reason", "lost", "checks", "checking", "lastCheck", "windows", "sessionOnly"})
    EXPECT_TRUE(net.contains(key)) << key;
  EXPECT_EQ(net["signedIn"], false);
  test::sign_in_through_browser(f);
  EXPECT_EQ(call("GET", "/__desktop/net")["signedIn"], true);
  // A GET on the path that took a POST above, and a path outside the account routes, both give an
  // empty result rather than an error answer.
  EXPECT_FALSE(handle_account_route(f.link, request("GET", "/__desktop/auth/start"), tasks.spawner()));
  EXPECT_FALSE(handle_account_route(f.link, request("GET", "/__desktop/info"), tasks.spawner()));
}

}  // namespace
}  // namespace vt::app
