// The program without a window, seen from outside as a page test sees it: it
// answers its first request at once, answers nothing asked under a foreign
// host name, starts with defaults in place of settings files nested deeper
// than its JSON reader takes, names the threads it starts, and tells the page
// whether a link opened.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/tests/headless_program.h"
#include "os/files.h"
#include "os/tests/loopback_client.h"

namespace vt::app {
namespace {

using nlohmann::json;

TEST(HeadlessProgram, AnswersFromItsFirstRequestOnlyUnderItsOwnNames) {
  test::TestFolder home;
  // Each file would name a state of its own if it were read whole.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  std::filesystem::create_directories(home / "data/com.vantztolve.dj");
  home.write("data/com.vantztolve.dj/recording.json", R"({"folder": "/mnt/sets", "x": )" + deep + "}");
  home.write("data/com.vantztolve.dj/.window-state.json",
             R"({"main": {"width": 1200, "height": 800}, "x": )" + deep + "}");

  test::HeadlessProgram program;
  ASSERT_TRUE(program.start(VT_APP_EXE, home)) << program.printed() << home.read("stderr.txt");
  // Sent the moment the line appears: every route answers by then.
  test::Conn conn(program.port());
  auto info = conn.request("GET", "/__desktop/info");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->status, 200) << info->body;
  const json about = json::parse(info->body, nullptr, false);
  EXPECT_TRUE(about.is_object() && about["deviceId"].is_string()) << info->body;

  auto rec = conn.request("GET", "/__desktop/rec");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->status, 200) << rec->body;
  const json recording = json::parse(rec->body, nullptr, false);
  EXPECT_TRUE(recording.is_object() && recording["isDefault"] == true) << rec->body;

  // A page on a name that resolves to 127.0.0.1 reads nothing.
  test::Conn foreign(program.port());
  foreign.set_host("evil.example:" + std::to_string(program.port()));
  auto refused = foreign.request("GET", "/__desktop/info", "", "Sec-Fetch-Site: same-origin\r\n");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 421);
  EXPECT_EQ(refused->body.find("deviceId"), std::string::npos);

  EXPECT_EQ(program.stop(), 0) << home.read("stderr.txt");
}

// The report as the page gets it: every section, and the home folder (where
// the data, the library and the recordings live) nowhere in it.
TEST(HeadlessProgram, DiagnosticReportHidesTheHomeFolderAndExports) {
  test::TestFolder home;
  test::HeadlessProgram program;
  ASSERT_TRUE(program.start(VT_APP_EXE, home)) << program.printed() << home.read("stderr.txt");
  test::Conn conn(program.port());
  auto got = conn.request("GET", "/__desktop/diagnostics");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status, 200) << got->body;
  const json answer = json::parse(got->body, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << got->body;
  EXPECT_EQ(answer["report"].size(), 15u) << got->body;
  EXPECT_TRUE(answer["text"].is_string());
  EXPECT_EQ(got->body.find(home.path().string()), std::string::npos) << got->body;
  EXPECT_NE(got->body.find("%USERPROFILE%"), std::string::npos) << got->body;
  // The system line names this Linux: its distribution and its kernel's release.
  const std::string kernel = os::read_file("/proc/sys/kernel/osrelease").value_or("");
  const json& system = answer["report"]["windows"];
  ASSERT_TRUE(system["product"].is_string() && system["build"].is_string()) << system.dump();
  EXPECT_EQ(kernel, system["build"].get<std::string>() + "\n");
  EXPECT_NE(answer["text"].get<std::string>().find("\nSystem                " + system["product"].get<std::string>()),
            std::string::npos);

  // The test answers the save dialog from outside, as the desktop would.
  const std::filesystem::path file = home / "report.txt";
  auto set = conn.request("POST", "/.vantz-webview/save-dialog", json{{"path", file.string()}}.dump());
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->status, 204) << set->body;
  auto saved = conn.request("POST", "/__desktop/diagnostics/export");
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->status, 200) << saved->body;
  const json done = json::parse(saved->body, nullptr, false);
  const std::string written = home.read("report.txt");
  EXPECT_EQ(done["bytes"], written.size()) << saved->body;
  EXPECT_TRUE(written.starts_with("Vantz Tolve DJ: diagnostic report\n"));
  EXPECT_EQ(written.find(home.path().string()), std::string::npos);

  set = conn.request("POST", "/.vantz-webview/save-dialog", R"({"path": null})");
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->status, 204);
  auto cancelled = conn.request("POST", "/__desktop/diagnostics/export");
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(cancelled->body, R"({"cancelled":true})");

  EXPECT_EQ(program.stop(), 0) << home.read("stderr.txt");
}

// Links on a machine without a browser: xdg-open finds no method and GIO no
// handler, so the page is told that nothing opened (and shows the link to
// copy); where xdg-open opens it, the page is told so.
TEST(HeadlessProgram, LinksSayWhetherABrowserOpened) {
  for (const bool browser : {false, true}) {
    SCOPED_TRACE(browser ? "with a browser" : "without a browser");
    test::TestFolder home;
    std::filesystem::create_directories(home / "bin");
    std::filesystem::create_directories(home / "none");
    home.write("bin/xdg-open", browser ? "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$HOME/opened\"\n"
                                       : "#!/bin/sh\necho \"xdg-open: no method available for opening '$1'\" >&2\nexit 3\n");
    std::filesystem::permissions(home / "bin/xdg-open", std::filesystem::perms::owner_all);
    const std::string path = (home / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
    test::HeadlessProgram program;
    ASSERT_TRUE(program.start(VT_APP_EXE, home,
                              {{"PATH", path},
                               {"XDG_DATA_DIRS", (home / "none").string()},
                               {"XDG_CONFIG_DIRS", (home / "none").string()}}))
        << program.printed() << home.read("stderr.txt");
    test::Conn conn(program.port());
    auto opened = conn.request("POST", "/__desktop/open-external", R"({"url": "https://example.com/help"})");
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(json::parse(opened->body, nullptr, false), (json{{"ok", true}, {"opened", browser}})) << opened->body;
    auto connect = conn.request("POST", "/__desktop/cloud/connect", R"({"provider": "dropbox"})");
    ASSERT_TRUE(connect.has_value());
    EXPECT_EQ(connect->status, browser ? 200 : 500) << connect->body;
    if (!browser) {
      EXPECT_EQ(json::parse(connect->body, nullptr, false)["error"], "The browser couldn't be opened.");
    }
    EXPECT_EQ(program.stop(), 0) << home.read("stderr.txt");
    if (browser) {
      EXPECT_TRUE(home.read("opened").starts_with("https://example.com/help\n")) << home.read("opened");
    }
  }
}

// The threads the set-up starts are named when they start, so none goes
// under the name "main" it would inherit from the set-up's thread.
TEST(HeadlessProgram, NoThreadButTheMainOneGoesByItsName) {
  test::TestFolder home;
  test::HeadlessProgram program;
  ASSERT_TRUE(program.start(VT_APP_EXE, home)) << program.printed() << home.read("stderr.txt");
  const std::string main_tid = std::to_string(program.pid());
  std::vector<std::string> named_main;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + main_tid + "/task", ec)) {
    const std::string tid = task.path().filename().string();
    auto comm = os::read_file(task.path() / "comm");  // gone already: it ended
    if (tid != main_tid && comm && *comm == "main\n") named_main.push_back(tid);
  }
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(named_main.empty()) << named_main.size() << " threads besides the first are called \"main\"";
  EXPECT_EQ(program.stop(), 0) << home.read("stderr.txt");
}

}  // namespace
}  // namespace vt::app
