// The application state over a temporary data folder for the cloud-song
// tests: its web service is a scripted fake on 127.0.0.1, its cache sits on
// a fake disk, a small task runtime runs the background fetch, and songs
// are added through the import as the page would add them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/cloud/cloud_fetch.h"
#include "app/cloud/cloud_import.h"
#include "app/protocol/route_families.h"
#include "app/runtime.h"
#include "app/state.h"
#include "os/credentials.h"
#include "os/disk.h"
#include "vt-library/cloud_tracks.h"
#include "web_link_fixture.h"

namespace vt::test {

// Polls `done` every few milliseconds for up to `limit`.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

struct CloudRig {
  TestFolder dir;
  FakeService service;
  std::shared_ptr<os::FakeDisk> disk = std::make_shared<os::FakeDisk>();
  app::Runtime runtime{app::Runtime::Options{.workers = 2, .blocking = 4}};
  app::AppHandle app;

  CloudRig() {
    std::filesystem::create_directories(dir / "data");
    auto built = app::AppState::create(dir / "data", std::make_unique<os::MemoryCredentialStore>());
    EXPECT_TRUE(built) << built.error_text();
    app.state = std::shared_ptr<app::AppState>(std::move(*built));
    app.runtime = &runtime;
    state().web->origin = service.origin();
    state().cloud.disk = disk;
  }
  // Nothing of the background fetch outlives the test.
  ~CloudRig() { (void)idle(); }

  // Waits until no background fetch task runs.
  bool idle() {
    return eventually([this] {
      std::lock_guard lock(state().cloud.fetch.mu);
      return !state().cloud.fetch.value.task_running;
    });
  }

  app::AppState& state() { return *app.state; }
  library::Library& lib() { return *state().library; }
  std::filesystem::path cache() { return app::cloud_cache_root(state().data_dir); }

  // An access token in memory and a refresh token stored.
  void sign_in(const std::string& token = "t1") { app::store_session(*state().web, token, "r1"); }

  // One drive file added as a song; its track id.
  std::string add(const std::string& provider, const std::string& file_id, const std::string& name,
                  std::optional<int64_t> size = std::nullopt) {
    app::CloudEntry e;
    e.id = file_id;
    e.name = name;
    e.size = size;
    auto ids = app::import_cloud_entries(provider, {e}, cache(), lib());
    EXPECT_TRUE(ids) << ids.error_text();
    EXPECT_EQ(ids ? ids->size() : 0u, 1u);
    return ids && !ids->empty() ? ids->front() : std::string();
  }
  library::CloudTrackRow row(const std::string& id) {
    auto r = library::cloud_track_by_id(lib(), id);
    EXPECT_TRUE(r && *r) << id;
    return r && *r ? **r : library::CloudTrackRow{};
  }
  void keep(const std::string& id, bool on = true) { (void)app::keep_cloud_offline(app, {id}, on); }

  app::ProtocolResponse call(const std::string& method, const std::string& target, std::string body = "") {
    app::ProtocolRequest r;
    r.method = method;
    r.uri = "vantztolve://localhost" + target;
    r.body = std::move(body);
    if (target.starts_with("/__desktop/media/")) return app::handle_media_request(app, std::move(r));
    return app::handle_cloud_api(app, std::move(r));
  }
  nlohmann::json json(const std::string& method, const std::string& target, std::string body = "",
                      int status = 200) {
    auto a = call(method, target, std::move(body));
    EXPECT_EQ(a.status, status) << method << " " << target << " " << a.body.substr(0, 300);
    return nlohmann::json::parse(a.body, nullptr, false);
  }

  // Every ".part" file left under the cloud cache.
  std::vector<std::filesystem::path> parts() {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(cache(), ec), end; !ec && it != end; it.increment(ec))
      if (it->path().string().ends_with(".part")) out.push_back(it->path());
    return out;
  }
  size_t content_requests() {
    size_t n = 0;
    for (const auto& r : service.seen()) n += r.path.ends_with("/content");
    return n;
  }
};

}  // namespace vt::test
