// Requests through the scheme handler, on the task runtime the program runs
// with: however many routes are slow at once, an embedded file and every
// other request are still answered, and routes that wait on blocking work of
// their own all finish.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/bridge/dropped_paths.h"
#include "app/protocol/scheme_handler.h"
#include "app/runtime.h"
#include "app/state.h"
#include "app/tests/asset_fixture.h"
#include "app/tests/fake_drive_state.h"
#include "os/volumes.h"
#include "test_folder.h"
#include "vt-library/library.h"
#include "vt-library/library_folders.h"
#include "vt-library/tests/fixtures.h"

namespace vt::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The answers of requests sent through the scheme handler, by the label each
// was sent with.
class Answers {
 public:
  Responder::Callback to(std::string label) {
    return [this, label = std::move(label)](ProtocolResponse r) {
      std::lock_guard lock(mu_);
      got_[label].push_back(std::move(r));
      cv_.notify_all();
    };
  }
  // Waits up to `limit` for `n` answers of `label`; gives those there are.
  std::vector<ProtocolResponse> wait(const std::string& label, size_t n, Clock::duration limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return got_[label].size() >= n; });
    return got_[label];
  }
  size_t count(const std::string& label) {
    std::lock_guard lock(mu_);
    return got_[label].size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<ProtocolResponse>> got_;
};

// Holds every "/__desktop/paths/{id}" wait inside the route until opened;
// then each wait is over at once and the route answers 404.
class HeldPathWaits {
 public:
  std::shared_ptr<DroppedPathStore> store() {
    return std::make_shared<DroppedPathStore>(
        [this] {
          std::lock_guard lock(mu_);
          return open_ ? Clock::now() + 1h : start_;
        },
        [this](Clock::duration) {
          std::unique_lock lock(mu_);
          ++waiting_;
          cv_.notify_all();
          cv_.wait(lock, [&] { return open_; });
          --waiting_;
        });
  }
  bool wait_for_waiting(int n, Clock::duration limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return waiting_ >= n; });
  }
  int waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const Clock::time_point start_ = Clock::now();
  int waiting_ = 0;
  bool open_ = false;
};

// The application state with its library on a fake fixed drive, the small
// front end, and a runtime with the program's own settings. Members that
// tasks reach come first, so they outlive the runtime.
struct RequestRig {
  Answers answers;
  HeldPathWaits held;
  test::TestFolder dir;
  std::shared_ptr<os::FakeVolumes> drives = std::make_shared<os::FakeVolumes>();
  testing::OwnedAssetTable assets = testing::make_front_end_table();
  Runtime runtime;
  AppHandle app;

  RequestRig() {
    app.state = testing::state_with_fake_drive_library(dir, dir / "drive", drives);
    if (!app.state) return;
    app.state->dropped_paths = held.store();
    app.assets = &assets.table;
    app.runtime = &runtime;
  }
  // Tasks still held must end before the runtime waits for its threads.
  ~RequestRig() { held.open(); }

  void send(const std::string& label, const std::string& target) {
    ProtocolRequest r;
    r.method = "GET";
    r.uri = "vantztolve://localhost" + target;
    scheme_handler(app, std::move(r), answers.to(label));
  }
};

TEST(RequestTasks, SlowRoutesHoldUpNeitherEmbeddedFilesNorSearches) {
  RequestRig rig;
  ASSERT_TRUE(rig.app.state);
  constexpr int kSlow = 40, kSearches = 60;
  for (int i = 0; i < kSlow; ++i) rig.send("slow", "/__desktop/paths/held" + std::to_string(i));
  ASSERT_TRUE(rig.held.wait_for_waiting(kSlow, 60s)) << rig.held.waiting() << " slow routes ever ran at once";

  for (int i = 0; i < kSearches; ++i) rig.send("search", "/__desktop/library/search?q=a");
  const auto sent = Clock::now();
  rig.send("asset", "/index.html");
  auto asset = rig.answers.wait("asset", 1, 1s);
  ASSERT_EQ(asset.size(), 1u) << "no answer within 1 s, "
                              << std::chrono::duration<double>(Clock::now() - sent).count() << " s";
  EXPECT_EQ(asset[0].status, 200);
  EXPECT_EQ(asset[0].body, "<!DOCTYPE html><title>start</title>");

  auto searches = rig.answers.wait("search", kSearches, 60s);
  ASSERT_EQ(searches.size(), size_t(kSearches));
  for (const auto& s : searches) {
    EXPECT_EQ(s.status, 200) << s.body;
    EXPECT_TRUE(nlohmann::json::parse(s.body, nullptr, false).contains("rows")) << s.body;
  }
  // All the while the slow ones stayed where they were.
  EXPECT_EQ(rig.answers.count("slow"), 0u);
  EXPECT_EQ(rig.held.waiting(), kSlow);

  rig.held.open();
  auto slow = rig.answers.wait("slow", kSlow, 60s);
  ASSERT_EQ(slow.size(), size_t(kSlow));
  for (const auto& s : slow) EXPECT_EQ(s.body, R"({"error":"no paths for that request"})");
}

// Each read waits on its file read inside its request: with more reads in
// flight at once than the pool keeps threads, every one is still answered.
TEST(RequestTasks, MoreMediaReadsAtOnceThanThePoolKeepsAllAnswer) {
  RequestRig rig;
  ASSERT_TRUE(rig.app.state);
  const fs::path song = rig.dir / "drive" / "set opener.mp3";
  library::testing::write_bytes(song, "the bytes of the set opener");
  auto ids = library::add_files(*rig.app.state->library, {song.string()});
  ASSERT_TRUE(ids && ids->size() == 1u) << (ids ? "" : ids.error_text());
  const std::string target = "/__desktop/media/" + ids->front();

  constexpr size_t kReads = 24;  // more than the 16 threads the pool keeps
  {
    // Every read stops at the library's lock until all of them are in flight.
    auto locked = rig.app.state->library->lock();
    for (size_t i = 0; i < kReads; ++i) rig.send("media", target);
    for (int i = 0; i < 60000 && rig.runtime.blocking_count().busy < kReads; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_GE(rig.runtime.blocking_count().busy, kReads);
  }
  auto reads = rig.answers.wait("media", kReads, 60s);
  ASSERT_EQ(reads.size(), kReads);
  for (const auto& r : reads) {
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.bytes(), "the bytes of the set opener");
    const std::string* type = r.headers.first("Content-Type");
    EXPECT_EQ(type ? *type : "", "audio/mpeg");
  }
}

}  // namespace
}  // namespace vt::app
