// What the updater's tests share: the application state with its updater
// pointed at a scripted local release store and a key made for the test, a
// shell whose main window keeps what the page was sent, and release
// manifests signed with that key.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/runtime.h"
#include "app/state.h"
#include "app/updater/updater.h"
#include "os/credentials.h"
#include "os/shell.h"
#include "page_window.h"
#include "test_folder.h"
#include "tools/update-signing/update_signing.h"
#include "web_link_fixture.h"

namespace vt::test {

using nlohmann::json;

// The `vantzUpdate` values posted to the page so far.
inline std::vector<json> update_messages(const PageWindow& window) {
  std::vector<json> out;
  for (const auto& text : window.posted()) out.push_back(json::parse(text).at("vantzUpdate"));
  return out;
}

class PageShell final : public os::Shell {
 public:
  std::shared_ptr<PageWindow> main = std::make_shared<PageWindow>();
  Status register_scheme(const std::string&, os::SchemeHandler) override { return {}; }
  Result<std::shared_ptr<os::Window>> build_window(os::WindowOptions) override { return Error{"no windows"}; }
  std::shared_ptr<os::Window> window(const std::string& label) const override {
    return label == "main" ? main : nullptr;
  }
  void dispatch(std::function<void()> fn) override { fn(); }
  Status run_on_main_thread(std::function<void()> job) override {
    job();
    return {};
  }
  Result<std::vector<os::Monitor>> monitors() override { return std::vector<os::Monitor>{}; }
  Result<std::optional<os::Monitor>> primary_monitor() override { return std::optional<os::Monitor>{}; }
  int run(std::function<void()>) override { return 0; }
  void exit(int) override {}
  bool on_loop_thread() const override { return true; }
};

struct UpdateRig {
  TestFolder dir;
  app::Runtime runtime{app::Runtime::Options{.workers = 2, .blocking = 2}};
  PageShell shell;
  FakeService store;
  signing::SigningKey key = signing::make_signing_key();
  app::AppHandle app;

  UpdateRig() {
    auto built = app::AppState::create(dir.path(), std::make_unique<os::MemoryCredentialStore>());
    EXPECT_TRUE(built.ok()) << built.error_text();
    app.state = std::shared_ptr<app::AppState>(std::move(*built));
    app.runtime = &runtime;
    app.shell = &shell;
    config().origin = store.origin();
    config().public_key = signing::public_key_setting(key);
  }
  app::UpdaterConfig& config() { return app.state->updater.config; }
  app::UpdaterState& updater() { return app.state->updater; }

  std::string manifest(const std::string& version, const std::string& signed_for,
                       const std::string& package_path = "/pkg") {
    json m = {{"version", version},
              {"notes", "Notes of " + version},
              {"pub_date", "2025-02-01T09:30:00+01:00"},
              {"platforms",
               {{"linux-x86_64",
                 {{"url", store.origin() + package_path},
                  {"signature", signing::signature_setting(key, package, "version:" + signed_for)}}}}}};
    return m.dump();
  }
  // The store answers the manifest paths with `manifests` (404 when absent)
  // and "/pkg" with the package.
  void serve(std::map<std::string, std::string> manifests) {
    store.on([this, manifests](const httplib::Request& req, httplib::Response& res) {
      if (req.path == "/pkg") {
        res.set_content(package, "application/octet-stream");
        return;
      }
      auto it = manifests.find(req.path);
      if (it == manifests.end()) {
        res.status = 404;
        res.set_content("{}", "application/json");
        return;
      }
      res.set_content(it->second, "application/json");
    });
  }

  json status() { return app::update_status_json(updater()); }
  std::string state() { return status()["state"].get<std::string>(); }
  // Waits, with a generous limit, until the state is no longer `from` and
  // the page has been told so (the post follows the change).
  std::string wait_past(const std::string& from) {
    auto told = [&] {
      auto posted = update_messages(*shell.main);
      return !posted.empty() && posted.back()["state"] != from;
    };
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((state() == from || !told()) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return state();
  }
  bool staged() {
    std::lock_guard lock(updater().status.mu);
    return updater().status.value.staged.has_value();
  }

  std::string package = std::string(300 * 1024, 'p');
};

}  // namespace vt::test
