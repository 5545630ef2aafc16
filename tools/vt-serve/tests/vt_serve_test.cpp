/*
 * Tests the loopback server at two levels. The fixture runs HttpServer inside the test process on
 * a free port and checks pages, the origin guard, target decoding and body limits with an HTTP
 * client. The other tests start the built tool as a child process and check its session marker and
 * its exit codes.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "app/assets/asset_table.h"
#include "app/protocol/body_limits.h"
#include "app/runtime.h"
#include "os/files.h"
#include "tools/vt-serve/http_server.h"
#include "tools/vt-serve/tests/serve_process.h"

namespace vt::serve {
namespace {

namespace fs = std::filesystem;

// Members are destroyed in reverse order, so the client goes first, then the server, and last the
// runtime whose address the server's handle holds.
struct ServerFixture : ::testing::Test {
  app::Runtime runtime;
  std::unique_ptr<HttpServer> server;
  std::unique_ptr<httplib::Client> client;

  void SetUp() override {
    // The app state is null: these tests get by with the embedded pages and the runtime. Port 0
    // picks a free port, which the client then asks the server for.
    auto started = HttpServer::start({nullptr, &app::embedded_asset_table(), &runtime}, 0);
    ASSERT_TRUE(started.ok()) << started.error_text();
    server = std::move(*started);
    client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
  }
};

TEST_F(ServerFixture, ServesPagesAndGuardsRoutesOverHttp) {
  auto page = client->Get("/", {{"Host", "vantztolve.localhost"}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page->get_header_value("Cache-Control"), "no-cache");
  // Counted rather than just looked up, so a second layer adding the same header would be noticed.
  EXPECT_EQ(page->get_header_value_count("X-Content-Type-Options"), 1u);
  EXPECT_TRUE(page->has_header("Content-Security-Policy"));
  EXPECT_EQ(page->body, *app::embedded_asset_table().lookup_asset("/index.html"));

  auto foreign = client->Get("/__desktop/info", {{"Origin", "https://evil.example"}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  EXPECT_EQ(foreign->body, R"({"error":"Only Vantz Tolve DJ's own pages can call this."})");
  EXPECT_FALSE(foreign->has_header("X-Content-Type-Options"));

  auto own = client->Get("/__desktop/info", {{"Origin", "http://vantztolve.localhost"}, {"Sec-Fetch-Site", "same-origin"}});
  ASSERT_TRUE(own);
  // Just the guard is under test here. With no app state the route's own answer is left open, and
  // anything but 403 passes.
  EXPECT_NE(own->status, 403);

  auto missing = client->Get("/nothing.js");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "Not found in the Vantz Tolve DJ bundle");
}

TEST_F(ServerFixture, TargetIsDecodedOnceAndBodiesArriveWhole) {
  // "%252E" must stay "%2E" after the one decoding: no file.
  auto once = client->Get("/index%2Ehtml");
  ASSERT_TRUE(once);
  EXPECT_EQ(once->status, 200);
  auto twice = client->Get("/index%252Ehtml");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->status, 404);

  // A body within its route's limit arrives whole; one past it is refused
  // from the request's head.
  auto fits = client->Post("/index.html", std::string(app::kJsonBodyBytes, 'x'), "application/octet-stream");
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->status, 200);
  // 8 << 20 is 8388608 bytes, which is past the route's limit.
  auto big = client->Post("/index.html", std::string(size_t(8) << 20, 'x'), "application/octet-stream");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
}

// The tool itself: prints its address once it accepts, answers, and on SIGTERM
// closes the session marker of the data folder it was given.
TEST(VtServeTool, RunsAgainstATemporaryDataFolderAndClosesItsMarker) {
  fs::path home = fs::temp_directory_path() / ("vt-serve-test-" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  fs::path data = home / "data";

  // If an assertion below returns early, the destructor of ServeProcess still stops the child and
  // waits for it.
  ServeProcess serve;
  serve.start(home, data);
  const unsigned port = serve.port;
  ASSERT_NE(port, 0u);

  httplib::Client client("127.0.0.1", int(port));
  auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);

  auto marker = os::read_file(data / "session.json");
  ASSERT_TRUE(marker.has_value());
  EXPECT_NE(marker->find("\"closed\":false"), std::string::npos) << *marker;

  const int status = serve.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // stop() has waited for the process to end, so the marker read here is the one left after
  // shutdown.
  marker = os::read_file(data / "session.json");
  ASSERT_TRUE(marker.has_value());
  EXPECT_NE(marker->find("\"closed\":true"), std::string::npos) << *marker;
  fs::remove_all(home);
}

TEST(VtServeTool, RefusesBadArguments) {
  // One value for each way the port check fails: below 0, above 65535, and text that strtol does
  // not read to its end.
  for (const char* port : {"-1", "70000", "abc"}) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Sends the child's usage text to /dev/null so that it stays out of the test output.
      int devnull = ::open("/dev/null", O_WRONLY);
      dup2(devnull, 2);
      execl(VT_SERVE_EXE, VT_SERVE_EXE, "--port", port, static_cast<char*>(nullptr));
      // Reached when exec fails; 127 differs from the expected 2, so a tool that cannot be started
      // does not pass as a refusal.
      _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << port;
  }
}

}  // namespace
}  // namespace vt::serve
