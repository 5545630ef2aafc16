// The web service's stand-in serves the build's carried controller catalogue
// (signed with the build's registry key) and keeps what an account stores
// beside it; tests switch its catalogue routes to slow, refused or offline.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

#include "app/protocol/api/proxy.h"
#include "tools/vt-webservice/controller_catalogue.h"
#include "tools/vt-webservice/web_service.h"
#include "web_link_fixture.h"

namespace vt::app {
namespace {

using json = nlohmann::json;

// Sends one request the way a page would, through the app's proxy and the signed-in link, so the
// statuses checked below have passed through both the proxy and the service.
ProtocolResponse call(test::LinkFixture& f, std::string method, std::string target, std::string body = "",
                      HeaderList headers = {}) {
  ProtocolRequest r;
  r.method = std::move(method);
  r.uri = "vantztolve://localhost" + target;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return proxy_api_request(f.link, r);
}

// Reads in binary so the bytes arrive unchanged. A file that is absent gives an empty string,
// which the first test checks before it parses the registry.
std::string carried(const std::string& name) {
  std::ifstream in(webservice::default_controller_catalogue() / name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Posts straight to the service, not through the proxy. It insists on status 200, so a request
// that should be refused cannot use it; a failed ASSERT here leaves only this helper and the
// calling test runs on.
void steer(webservice::WebService& service, const std::string& path, const json& body) {
  httplib::Client client(service.origin());
  auto res = client.Post(path, body.dump(), "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
}

// Gives each test its own service and a signed-in link to it. The service has to start first
// because the link is built from its origin. Members are destroyed in reverse order, so the link
// goes before the service it talks to.
struct CatalogueFixture : ::testing::Test {
  void SetUp() override {
    VT_REQUIRE_LOCAL_ORIGIN();
    ASSERT_TRUE(service.start());
    f = std::make_unique<test::LinkFixture>(service.origin());
    test::sign_in_through_browser(*f);
  }
  webservice::WebService service{{}};
  std::unique_ptr<test::LinkFixture> f;
};

TEST_F(CatalogueFixture, ServesTheCarriedSignedCatalogueWithVersionsAsETags) {
  const std::string registry_text = carried("_api_controllers_system_registry.json");
  ASSERT_FALSE(registry_text.empty()) << "the build carries no catalogue";
  auto registry = call(*f, "GET", "/api/controllers/system/registry");
  ASSERT_EQ(registry.status, 200);
  // Both sides are parsed first, so spacing and key order make no difference.
  EXPECT_EQ(json::parse(registry.body), json::parse(registry_text));
  EXPECT_EQ(json::parse(registry.body)["signature"]["alg"], "ES256");

  const json pkg = json::parse(carried("_api_controllers_system_packages_vantz-virtual-2deck.json"));
  const std::string key = pkg["package"]["cacheKey"];
  // The package's cacheKey acts as its ETag. Quoted, weak (W/) and bare forms of the key all match
  // and give 304, and the profiles address accepts the same key. A different tag gets the full 200
  // answer, and packages the catalogue does not carry give 404.
  struct Row {
    const char* target;
    std::string if_none_match;
    int status;
  } rows[] = {
      {"/api/controllers/system/packages/vantz-virtual-2deck", "", 200},
      {"/api/controllers/system/packages/vantz-virtual-2deck", "\"" + key + "\"", 304},
      {"/api/controllers/system/packages/vantz-virtual-2deck", "W/\"" + key + "\"", 304},
      {"/api/controllers/system/packages/vantz-virtual-2deck", "0000000000000000", 200},
      {"/api/controllers/system/packages/vantz-virtual-2deck/compiled", "", 200},
      {"/api/controllers/profiles/vantz-virtual-2deck", key, 304},
      {"/api/controllers/profiles/generic-two-deck", "", 404},
      {"/api/controllers/system/packages/pioneer-ddj-flx4", "", 404},
  };
  for (const Row& r : rows) {
    HeaderList headers;
    // An empty tag means no header at all, which makes the request unconditional.
    if (!r.if_none_match.empty()) headers.add("If-None-Match", r.if_none_match);
    auto a = call(*f, "GET", r.target, "", headers);
    EXPECT_EQ(a.status, r.status) << r.target << " " << r.if_none_match;
    // Only the package address itself ends in "2deck", so the compiled form's body is not compared
    // with the package, and the 304 rows are left out by their status.
    if (r.status == 200 && std::string(r.target).ends_with("2deck")) {
      EXPECT_EQ(json::parse(a.body), pkg);
    }
  }
}

TEST_F(CatalogueFixture, KeepsSelectionsMappingsAndCalibrationsPerAccountAndPackage) {
  const std::string sel = "/api/controllers/system/me/selection/vantz-virtual-2deck";
  EXPECT_EQ(call(*f, "GET", sel).status, 404);
  // A selection must be an object: the bare string "factory" is refused with 422.
  EXPECT_EQ(call(*f, "PUT", sel, R"({"selection":"factory"})").status, 422);
  ASSERT_EQ(call(*f, "PUT", sel, R"({"selection":{"kind":"personal","id":"p1"}})").status, 200);
  auto kept = call(*f, "GET", sel);
  ASSERT_EQ(kept.status, 200);
  EXPECT_EQ(json::parse(kept.body)["selection"], json({{"kind", "personal"}, {"id", "p1"}}));

  // Personal mappings and community shares come through the account's own routes.
  const json overlay = {{"overlaySchemaVersion", 1}, {"kind", "personal"}, {"add", json::array()}, {"remove", json::array({"D1_PLAY"})}};
  // The same body is posted as a personal mapping and as a community share, so the two routes can
  // be compared on what they make of it.
  const json personal = {{"packageId", "vantz-virtual-2deck"}, {"name", "Mine"}, {"overlay", overlay}};
  ASSERT_EQ(call(*f, "POST", "/api/controllers/system/me/mappings", personal.dump()).status, 201);
  ASSERT_EQ(call(*f, "POST", "/api/controllers/system/community", personal.dump()).status, 201);
  auto mine = call(*f, "GET", "/api/controllers/system/me/mappings?packageId=vantz-virtual-2deck");
  // Stops the test unless there is exactly one item, since the next line indexes it.
  ASSERT_EQ(json::parse(mine.body)["items"].size(), 1u);
  EXPECT_EQ(json::parse(mine.body)["items"][0]["name"], "Mine");
  auto other = call(*f, "GET", "/api/controllers/system/me/mappings?packageId=generic-midi-controller");
  // A package without mappings answers with an empty array; a missing "items" would read as null
  // and fail this comparison.
  EXPECT_EQ(json::parse(other.body)["items"], json::array());
  auto community = call(*f, "GET", "/api/controllers/system/community?packageId=vantz-virtual-2deck");
  // The overlay was sent with kind "personal"; sharing it rewrites the kind to "community".
  EXPECT_EQ(json::parse(community.body)["items"][0]["overlay"]["kind"], "community");

  const std::string cal = "/api/controllers/system/me/calibrations/vantz-virtual-2deck";
  EXPECT_EQ(call(*f, "GET", cal).status, 404);
  // Stored and read back whole: the answer holds this entire body under "calibration", packageId
  // included.
  const json override_body = {{"packageId", "vantz-virtual-2deck"}, {"controls", {{"D1_JOG", {{"ticksPerRevolution", 720}}}}}};
  ASSERT_EQ(call(*f, "PUT", cal, override_body.dump()).status, 200);
  auto read = call(*f, "GET", cal);
  ASSERT_EQ(read.status, 200);
  EXPECT_EQ(json::parse(read.body)["calibration"], override_body);
}

TEST_F(CatalogueFixture, CatalogueRoutesSwitchToRefusedOrOfflineAndBack) {
  const std::string target = "/api/controllers/system/packages/vantz-learn-starter";
  // The switches are kept per device, so each one has to name the device this link signed in with.
  const std::string device = f->account.device_id;
  steer(service, "/test/controllers/catalogue", {{"deviceId", device}, {"status", 401}});
  EXPECT_EQ(call(*f, "GET", target).status, 401);
  EXPECT_EQ(call(*f, "GET", "/api/online/status").status, 200) << "only the catalogue routes refuse";
  // Replaces the 401 set before it rather than adding to it.
  steer(service, "/test/controllers/catalogue", {{"deviceId", device}, {"offline", true}, {"delayMs", 20}});
  auto off = call(*f, "GET", target);
  // The proxy's exact status is left open; it only must not look like a success.
  EXPECT_NE(off.status, 200);
  // Naming the device with no other setting clears its switches, and the route answers 200 again.
  steer(service, "/test/controllers/catalogue", {{"deviceId", device}});
  EXPECT_EQ(call(*f, "GET", target).status, 200);
}

// A test's own signed catalogue goes to the one device it names, and only a
// folder that holds a registry is taken.
TEST_F(CatalogueFixture, ServesOneDeviceATestsOwnCatalogue) {
  // The process id in the name keeps test runs going on at the same time out of each other's
  // folder.
  const auto folder = std::filesystem::temp_directory_path() / ("vt-own-catalogue-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const json registry = {{"catalogVersion", "test-1"}, {"packages", json::array()}};
  // Both streams are temporaries, closed and flushed at the end of their statement, so the files
  // are complete before the service is pointed at them.
  std::ofstream(folder / "registry.json") << registry.dump();
  // The manifest ties a file name to the API address it answers.
  std::ofstream(folder / "MANIFEST.json") << json({{"files", {{"registry.json", {{"apiPath", "/api/controllers/system/registry"}}}}}}).dump();
  const auto empty = folder / "empty";
  std::filesystem::create_directories(empty);
  const std::string target = "/api/controllers/system/registry";
  const std::string device = f->account.device_id;
  const json carried_registry = json::parse(carried("_api_controllers_system_registry.json"));

  // Steering another device must leave this one on the carried catalogue.
  steer(service, "/test/controllers/catalogue", {{"deviceId", "another-device"}, {"catalogue", folder.string()}});
  EXPECT_EQ(json::parse(call(*f, "GET", target).body), carried_registry);
  steer(service, "/test/controllers/catalogue", {{"deviceId", device}, {"catalogue", folder.string()}});
  auto own = call(*f, "GET", target);
  ASSERT_EQ(own.status, 200);
  EXPECT_EQ(json::parse(own.body), registry);
  HeaderList again;
  // The registry's catalogVersion, in quotes, is its ETag: "test-1" sent back gives 304.
  again.add("If-None-Match", "\"test-1\"");
  EXPECT_EQ(call(*f, "GET", target, "", again).status, 304);

  // Posted directly because steer() would fail on the expected 422. The folder exists but holds no
  // registry.
  httplib::Client client(service.origin());
  auto refused = client.Post("/test/controllers/catalogue", json({{"deviceId", device}, {"catalogue", empty.string()}}).dump(), "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 422);
  // Naming only the device also drops its own catalogue, so the carried registry comes back.
  steer(service, "/test/controllers/catalogue", {{"deviceId", device}});
  EXPECT_EQ(json::parse(call(*f, "GET", target).body), carried_registry);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace vt::app
