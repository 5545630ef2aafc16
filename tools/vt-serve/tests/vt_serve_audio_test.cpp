// The audio routes through the developer server, as a page test or a
// developer with curl reaches them: the status, the device list, a settings
// change that lands in "audio.json", and a malformed body that changes nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "os/files.h"
#include "tools/vt-serve/tests/serve_process.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Answer {
  int status = 0;
  std::string body;
};

// curl's body followed by a last line holding the status code.
Answer curl(unsigned port, const std::string& method, const std::string& path, const std::string& body_file = "") {
  // The Origin header is that of the program's own pages, which the route guard lets through. The
  // -w format puts a newline and the status code after the body.
  std::string cmd = "curl -s -X " + method + " -w '\\n%{http_code}' -H 'Origin: http://vantztolve.localhost'";
  if (!body_file.empty()) cmd += " --data-binary @'" + body_file + "'";
  cmd += " 'http://127.0.0.1:" + std::to_string(port) + path + "'";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  // When popen fails, p is null, the loop does not run, and the caller gets the default Answer
  // with status 0.
  for (size_t n; p && (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  if (p) pclose(p);
  Answer a;
  // The last newline is the one -w added, so a body with newlines of its own stays whole:
  // "{}\n200" gives the body "{}" and the status 200.
  const size_t nl = out.rfind('\n');
  if (nl == std::string::npos) return a;
  a.status = std::atoi(out.c_str() + nl + 1);
  a.body = out.substr(0, nl);
  return a;
}

TEST(VtServeAudio, StatusDevicesAndSettingsOverCurl) {
  // The process id keeps test processes running at the same time in separate folders; remove_all
  // clears what an earlier run with the same id may have left.
  fs::path home = fs::temp_directory_path() / ("vt-serve-audio-" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  const fs::path data = home / "data";

  ServeProcess serve;
  serve.start(home, data);
  const unsigned port = serve.port;
  // An ASSERT inside start() returns from start() alone, so this test has to check the port itself
  // before going on.
  ASSERT_NE(port, 0u);

  const Answer status = curl(port, "GET", "/__desktop/audio/status");
  EXPECT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(json::parse(status.body, nullptr, false).value("state", ""), "off") << status.body;

  const Answer devices = curl(port, "GET", "/__desktop/audio/devices?refresh=1");
  EXPECT_EQ(devices.status, 200);
  const json listed = json::parse(devices.body, nullptr, false);
  ASSERT_TRUE(listed.contains("devices")) << devices.body;
  EXPECT_FALSE(listed["devices"].empty());

  const fs::path body = home / "body.json";
  (void)vt::os::write_file_atomic(
      body, R"({"enabled":false,"master":{"device":"default","channels":[0,1]},"preset":"lowLatency",)"
            R"("custom":{"exclusive":false,"bufferFrames":256,"sampleRate":48000},"nativeDecks":true})");
  const Answer saved = curl(port, "POST", "/__desktop/audio/config", body.string());
  EXPECT_EQ(saved.status, 200) << saved.body;
  const auto file = vt::os::read_file(data / "audio.json");
  ASSERT_TRUE(file);
  // The space after the colon is part of the expected text, so this also pins how the file is laid
  // out.
  EXPECT_NE(file->find("\"preset\": \"lowLatency\""), std::string::npos) << *file;
  EXPECT_NE(file->find("\"bufferFrames\": 256"), std::string::npos) << *file;

  (void)vt::os::write_file_atomic(body, R"({"enabled":true,"preset":"safe"})");
  const Answer refused = curl(port, "POST", "/__desktop/audio/config", body.string());
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"error":"bad settings: missing field `master`"})");
  // Compares the whole content with what was read before the refused request, so even a partial
  // change would show.
  EXPECT_EQ(vt::os::read_file(data / "audio.json"), file);

  const int exit_status = serve.stop();
  // The tool has to return 0 from main by itself; ending through the signal would fail WIFEXITED.
  EXPECT_TRUE(WIFEXITED(exit_status) && WEXITSTATUS(exit_status) == 0);
  fs::remove_all(home);
}

}  // namespace
