// The library window's world for a test: the application state in a
// temporary data folder, the fake shell with one 1920 x 1080 monitor whose
// work area is 1920 x 1040, and a clock the test moves by hand.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/desktop/main_window.h"
#include "app/libwin/libwin_log.h"
#include "app/libwin/libwin_state.h"
#include "app/protocol/route_families.h"
#include "app/state.h"
#include "os/credentials.h"
#include "os/shell_fake.h"
#include "os/wait_clock.h"
#include "test_folder.h"

namespace vt::app::test {

inline os::Monitor monitor(const char* name, int32_t x, int32_t y, uint32_t width, uint32_t height,
                           uint32_t work_height, bool primary = false, double scale = 1.0) {
  os::Monitor m;
  if (name) m.name = name;
  m.position = m.work_position = {x, y};
  m.size = {width, height};
  m.work_size = {width, work_height};
  m.scale = scale;
  m.primary = primary;
  return m;
}

inline LibWinState placed(int32_t x, int32_t y, uint32_t width, uint32_t height) {
  LibWinState s;
  s.x = x;
  s.y = y;
  s.width = width;
  s.height = height;
  return s;
}

// Waits on real time, generously, for what another thread does.
inline bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

struct LibWinRig {
  vt::test::TestFolder dir;
  // The window logic's short-lived threads may outlive a test, as they
  // outlive everything in the program: what they reach is never freed.
  os::ManualClock& clock = *new os::ManualClock;
  LibWinRuntime& runtime = *new LibWinRuntime;
  os::FakeShell& shell = *new os::FakeShell;
  AppHandle app;

  // `loop`: the shell's loop runs on a thread of its own; else the test runs it.
  explicit LibWinRig(bool loop = true) {
    auto built = AppState::create(dir.path(), std::make_unique<os::MemoryCredentialStore>());
    EXPECT_TRUE(built.ok()) << built.error_text();
    if (built) app.state = std::shared_ptr<AppState>(std::move(*built));
    runtime.clock = &clock;
    app.libwin = &runtime;
    app.shell = &shell;
    shell.set_monitors({monitor("Studio", 0, 0, 1920, 1080, 1040, true)});
    if (loop) shell.start_loop();
  }
  ~LibWinRig() {
    // Threads still waiting find the page has asked and the loop gone.
    runtime.shown = true;
    shell.end_loop();
  }

  std::shared_ptr<os::FakeWindow> main_window() {
    EXPECT_TRUE(shell.build_window(main_window_options("vantztolve://localhost/", app)).ok());
    return shell.fake_window(kMainWindowLabel);
  }
  // A "library" window as the prepare route leaves it, without the logic around it.
  std::shared_ptr<os::FakeWindow> plain_library_window(int32_t x = 100, int32_t y = 100) {
    os::WindowOptions o;
    o.label = kLibraryWindowLabel;
    o.x = x;
    o.y = y;
    o.width = 800;
    o.height = 600;
    EXPECT_TRUE(shell.build_window(o).ok());
    return shell.fake_window(kLibraryWindowLabel);
  }

  // The log's texts without their time stamps, which must be digits.
  std::vector<std::string> log() const {
    std::vector<std::string> texts;
    std::string all = os::read_file(dir / kLibWinLogFile).value_or("");
    size_t start = 0;
    while (start < all.size()) {
      size_t end = all.find('\n', start);
      EXPECT_NE(end, std::string::npos) << "an entry without its line feed";
      if (end == std::string::npos) end = all.size();
      std::string line = all.substr(start, end - start);
      size_t space = line.find(' ');
      EXPECT_TRUE(space > 0 && space != std::string::npos &&
                  line.find_first_not_of("0123456789") == space)
          << line;
      texts.push_back(space == std::string::npos ? line : line.substr(space + 1));
      start = end + 1;
    }
    return texts;
  }
  std::string state_text() const { return dir.read(kLibWinStateFile); }
  void save(const LibWinState& s) { save_libwin_state(app, s); }

  ProtocolResponse call(const std::string& method, const std::string& path, std::string body = "") {
    ProtocolRequest r;
    r.method = method;
    r.uri = "vantztolve://localhost" + path;
    r.body = std::move(body);
    return handle_desktop_api(app, std::move(r));
  }
  nlohmann::json route(const std::string& method, const std::string& path, std::string body = "") {
    ProtocolResponse a = call(method, path, std::move(body));
    EXPECT_EQ(a.status, 200) << method << " " << path << ": " << a.body;
    return nlohmann::json::parse(a.body, nullptr, false);
  }
};

}  // namespace vt::app::test
