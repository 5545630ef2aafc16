// The scan queue and its one worker: order, repeats, skipped folders, cancel,
// the rescan of present drives and the launch rescan.
#include <thread>

#include "scan_fixtures.h"
#include "os/thread.h"
#include "vt-library/scan_queue.h"

namespace vt::library {
namespace {

constexpr int kFiles = 3000;

using namespace testing;
using namespace std::chrono_literals;

// Two folders on the mounted drive ("Another" sorts before "Music") and one
// on an unplugged drive.
struct QueueFixture : ScanFixture {
  QueueFixture() {
    ::setenv(os::kBackgroundPriorityVariable, "normal", 1);
    fs::create_directories(mount / "Another");
    sql(*lib, "INSERT INTO roots (id, volume_id, rel_path, display_path, added_at) VALUES (2, 1, 'Another', '" +
                  (mount / "Another").string() + "', 1)");
    sql(*lib, "INSERT INTO volumes (id, volume_key, kind, last_mount, mounted) VALUES (2, 'serial:00000002', "
              "'removable', '/nowhere', 0)");
    sql(*lib, "INSERT INTO roots (id, volume_id, rel_path, display_path, added_at) VALUES (3, 2, 'Sets', "
              "'/nowhere/Sets', 1)");
    // Enough files that a scan lasts long enough to be caught and paused, even
    // on a loaded machine.
    for (int i = 0; i < kFiles; ++i) {
      file("f" + std::to_string(i) + ".mp3");
      write_bytes(mount / "Another" / ("g" + std::to_string(i) + ".mp3"), "ccc");
    }
  }
  ~QueueFixture() { EXPECT_TRUE(idle()); }

  // Catches the scan of `root` as it starts and pauses it there.
  bool paused_in(int64_t root) {
    auto& s = lib->scan_state();
    auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      uint8_t phase = s.phase.load();
      if ((phase == uint8_t(ScanPhase::Listing) || phase == uint8_t(ScanPhase::Reading)) &&
          s.root_id.load() == root) {
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    s.pause = true;
    return eventually([&] { return s.phase.load() == uint8_t(ScanPhase::Paused); }, 30s);
  }
  void resume() { lib->scan_state().pause = false; }
  bool idle() {
    return eventually([&] { return !lib->scan_running.load() && queued_scans(*lib) == 0; }, 60s);
  }
  std::deque<int64_t> queue() {
    std::lock_guard lock(lib->scan_queue_mu);
    return lib->scan_queue;
  }
  std::string last_scan_at(int root) {
    return sql_value(*lib, "SELECT last_scan_at FROM roots WHERE id = " + std::to_string(root));
  }
};

TEST(ScanQueue, WaitingFoldersAreHeldOnceAndTheRunningOneCanComeBack) {
  QueueFixture f;
  uint64_t rev = f.lib->rev();
  queue_scan(f.lib, 1);
  ASSERT_TRUE(f.paused_in(1));
  queue_scan(f.lib, 2);
  queue_scan(f.lib, 2);
  EXPECT_EQ(queued_scans(*f.lib), 1u);
  queue_scan(f.lib, 1);  // already being scanned: scanned again afterwards
  EXPECT_EQ(f.queue(), (std::deque<int64_t>{2, 1}));
  f.resume();
  ASSERT_TRUE(f.idle());
  EXPECT_EQ(f.lib->rev(), rev + 3);
  auto s = scan_status_snapshot(f.lib->scan_state());
  EXPECT_EQ(s.state, "done");
  EXPECT_EQ(s.root_id, 1);
  EXPECT_EQ(s.unchanged, uint64_t(kFiles));  // the second scan of folder 1 found it as the first left it
}

TEST(ScanQueue, CancelEndsTheCurrentFolderAndTheNextOneStarts) {
  QueueFixture f;
  queue_scan(f.lib, 1);
  ASSERT_TRUE(f.paused_in(1));
  queue_scan(f.lib, 2);
  f.lib->scan_state().cancel = true;
  f.resume();
  ASSERT_TRUE(f.idle());
  EXPECT_EQ(f.last_scan_at(1), "NULL");
  EXPECT_NE(f.last_scan_at(2), "NULL");
  EXPECT_EQ(scan_status_snapshot(f.lib->scan_state()).state, "done");
}

TEST(ScanQueue, RescanOfAllQueuesPresentDrivesInDisplayOrder) {
  QueueFixture f;
  rescan_all_roots(f.lib);
  ASSERT_TRUE(f.paused_in(2));
  EXPECT_EQ(f.queue(), (std::deque<int64_t>{1}));
  f.resume();
  ASSERT_TRUE(f.idle());
  EXPECT_NE(f.last_scan_at(1), "NULL");
  EXPECT_EQ(f.last_scan_at(3), "NULL");
}

TEST(ScanQueue, SkippedAndFailedFoldersStillRaiseTheCounter) {
  QueueFixture f;
  uint64_t rev = f.lib->rev();
  queue_scan(f.lib, 3);   // drive unplugged
  queue_scan(f.lib, 99);  // no such folder
  ASSERT_TRUE(f.idle());
  EXPECT_EQ(f.lib->rev(), rev + 2);
  EXPECT_EQ(scan_status_snapshot(f.lib->scan_state()).state, "idle");

  fs::remove_all(f.mount / "Another");
  queue_scan(f.lib, 2);
  ASSERT_TRUE(f.idle());
  auto s = scan_status_snapshot(f.lib->scan_state());
  EXPECT_EQ(s.state, "failed");
  EXPECT_EQ(s.message, (f.mount / "Another").string() + " isn't available");
  EXPECT_EQ(f.lib->rev(), rev + 3);
}

TEST(ScanQueue, RequestsFromManyThreadsAreAllScanned) {
  QueueFixture f;
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        queue_scan(f.lib, 1 + (i + t) % 2);
        std::this_thread::sleep_for(std::chrono::microseconds(200 * (t + 1)));
      }
    });
  }
  for (auto& s : senders) s.join();
  ASSERT_TRUE(f.idle());
  EXPECT_NE(f.last_scan_at(1), "NULL");
  EXPECT_NE(f.last_scan_at(2), "NULL");
}

TEST(ScanQueue, LaunchRescanQueuesPresentFoldersAfterItsDelay) {
  QueueFixture f;
  const auto started = std::chrono::steady_clock::now();
  start_startup_rescan(f.lib, 200ms);
  // The queue's own state says the rescan has begun: a folder waiting, the
  // worker running, or a folder scanned (which stays so). A loaded machine
  // only makes that later, never earlier than the delay.
  auto begun = [&] {
    return queued_scans(*f.lib) > 0 || f.lib->scan_running.load() || f.last_scan_at(2) != "NULL";
  };
  ASSERT_TRUE(eventually(begun, 60s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  ASSERT_TRUE(f.idle());
  EXPECT_NE(f.last_scan_at(1), "NULL");
  EXPECT_NE(f.last_scan_at(2), "NULL");
  EXPECT_EQ(f.last_scan_at(3), "NULL");
}

TEST(ScanQueue, RemovingAWaitingFolderKeepsTheOthersInOrder) {
  QueueFixture f;
  queue_scan(f.lib, 1);
  ASSERT_TRUE(f.paused_in(1));
  for (int64_t id : {2, 3, 4}) queue_scan(f.lib, id);
  unqueue_scan(*f.lib, 3);
  EXPECT_EQ(f.queue(), (std::deque<int64_t>{2, 4}));
  f.resume();
}

}  // namespace
}  // namespace vt::library
