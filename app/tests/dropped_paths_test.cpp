/*
 * Checks the store that links files dropped on a window to the page's later request for them. One
 * drop does two things: it files a list under its id, which a take removes, and it grants access
 * to each exact path for a limited time. Most timing is tested on a clock moved by hand, with
 * sleeps that advance it, so waits of seconds cost none. The last test uses the real clock and a
 * second thread.
 */
#include "app/bridge/dropped_paths.h"

#include <gtest/gtest.h>

#include <thread>

namespace vt::app {
namespace {

using namespace std::chrono_literals;
using Clock = DroppedPathStore::Clock;

// A store on a hand-moved clock; its sleeps move the clock too, and can run
// a step once the clock reaches a given instant (a message handled late).
struct StoreRig {
  // Starts an hour in, so a test can turn the clock back by an hour without going below zero.
  Clock::time_point now{std::chrono::hours(1)};
  std::optional<Clock::time_point> at;
  std::function<void()> step;
  // Both lambdas hold the rig's address, so a rig must not be copied or moved. The step is taken
  // out before it runs and therefore runs once. It writes to the store from inside a take's sleep,
  // so a take has to leave the store open to writes while it waits.
  DroppedPathStore store{[this] { return now; }, [this](Clock::duration d) {
                           now += d;
                           if (at && now >= *at && step) {
                             auto s = std::move(step);
                             step = nullptr;
                             s();
                           }
                         }};
};

TEST(DroppedPaths, GrantsCoverExactlyTheDroppedPathsForFiveMinutes) {
  StoreRig rig;
  store_dropped_paths(rig.store, "r1", {{"/home/u/Music/Song.MP3", false}});
  struct Case {
    const char* path;
    bool granted;
  };
  const Case fresh[] = {
      {"/home/u/Music/Song.MP3", true},
      {"/home/u/music/song.mp3", false},  // another file on a case-sensitive disk
      {"/home/u/Music", false},           // the folder of a dropped file
      {"/home/u/Music/./Song.MP3", false},
      {"", false},
  };
  for (const auto& c : fresh) EXPECT_EQ(is_granted_path(rig.store, c.path), c.granted) << c.path;
  // The grant lasts less than 300 seconds: at 299 it holds, and at exactly 300 it is gone.
  rig.now += 299s;
  EXPECT_TRUE(is_granted_path(rig.store, "/home/u/Music/Song.MP3"));
  rig.now += 1s;
  EXPECT_FALSE(is_granted_path(rig.store, "/home/u/Music/Song.MP3"));
}

TEST(DroppedPaths, ADroppedFolderGrantsOnlyItself) {
  StoreRig rig;
  store_dropped_paths(rig.store, "r1", {{"/m/Set", true}});
  EXPECT_TRUE(is_granted_path(rig.store, "/m/Set"));
  EXPECT_FALSE(is_granted_path(rig.store, "/m/Set/a.mp3"));
}

TEST(DroppedPaths, ASecondDropRenewsTheGrant) {
  StoreRig rig;
  store_dropped_paths(rig.store, "r1", {{"/m/a.mp3", false}});
  // Renewal counts from the second drop at 200 s, so the grant holds at 499 s and ends at 500 s,
  // well past the first drop's own end at 300 s.
  rig.now += 200s;
  store_dropped_paths(rig.store, "r2", {{"/m/a.mp3", false}});
  rig.now += 299s;
  EXPECT_TRUE(is_granted_path(rig.store, "/m/a.mp3"));
  rig.now += 1s;
  EXPECT_FALSE(is_granted_path(rig.store, "/m/a.mp3"));
}

TEST(DroppedPaths, AGrantStampedInTheFutureCountsAsFresh) {
  StoreRig rig;
  store_dropped_paths(rig.store, "r1", {{"/m/a.mp3", false}});
  // The clock now reads an hour before the grant's stamp. Its age is negative and must not be
  // taken for a huge one that has expired.
  rig.now -= 1h;
  EXPECT_TRUE(is_granted_path(rig.store, "/m/a.mp3"));
}

TEST(DroppedPaths, TakeGivesTheLatestListOnceAndKeepsDropOrder) {
  StoreRig rig;
  store_dropped_paths(rig.store, "r1", {{"/m/old.mp3", false}});
  // A second drop under the same id replaces the list rather than adding to it, so old.mp3 is not
  // among the two results.
  store_dropped_paths(rig.store, "r1", {{"/m/b.mp3", false}, {"/m/A", true}});
  auto got = take_dropped_paths(rig.store, "r1", 3s);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].path, "/m/b.mp3");
  EXPECT_FALSE((*got)[0].is_dir);
  EXPECT_EQ((*got)[1].path, "/m/A");
  EXPECT_TRUE((*got)[1].is_dir);
  auto start = rig.now;
  EXPECT_FALSE(take_dropped_paths(rig.store, "r1", 3s));  // the first take removed it
  EXPECT_GT(rig.now - start, 3s);                         // after waiting its full timeout
  EXPECT_FALSE(take_dropped_paths(rig.store, "R1", 0s));  // ids match exactly
}

TEST(DroppedPaths, AnEmptyDropIsStillStored) {
  StoreRig rig;
  store_dropped_paths(rig.store, "r1", {});
  auto got = take_dropped_paths(rig.store, "r1", 0s);
  // An empty list and no list are different answers: the optional is set here, so the caller
  // learns at once that the drop arrived with no paths.
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
}

TEST(DroppedPaths, TakeWaitsForAMessageHandledLate) {
  struct Case {
    Clock::duration late;
    bool found;
  };
  // With a 3 s timeout, a message at 2990 ms is still found, while one at 4 s comes after the take
  // has given up.
  const Case cases[] = {{0ms, true}, {2s, true}, {2990ms, true}, {4s, false}};
  for (const auto& c : cases) {
    StoreRig rig;
    rig.at = rig.now + c.late;
    rig.step = [&] { store_dropped_paths(rig.store, "r1", {{"/m/a.mp3", false}}); };
    // The zero case stores before the take begins. The step is then cleared so the first sleep
    // does not store the list again.
    if (c.late == 0ms) rig.step(), rig.step = nullptr;
    auto got = take_dropped_paths(rig.store, "r1", 3s);
    EXPECT_EQ(got.has_value(), c.found) << std::chrono::duration_cast<std::chrono::milliseconds>(c.late).count();
  }
}

TEST(DroppedPaths, PendingDropsAreSweptAfterAMinuteByTheNextDrop) {
  StoreRig rig;
  store_dropped_paths(rig.store, "old", {{"/m/a.mp3", false}});
  store_dropped_paths(rig.store, "kept", {{"/m/b.mp3", false}});
  rig.now += 59s;
  store_dropped_paths(rig.store, "other", {});
  EXPECT_TRUE(take_dropped_paths(rig.store, "kept", 0s));  // 59 s: still there
  // The take itself does not look at age, so a list past the minute can still be had as long as no
  // drop has come since.
  rig.now += 2s;                                            // "old" is now 61 s old
  EXPECT_TRUE(take_dropped_paths(rig.store, "old", 0s)) << "only a drop sweeps";
  store_dropped_paths(rig.store, "old2", {});
  rig.now += 61s;
  // This drop finds old2 at 61 s and removes it, so the take below gets nothing although nobody
  // had taken the list.
  store_dropped_paths(rig.store, "next", {});
  EXPECT_FALSE(take_dropped_paths(rig.store, "old2", 0s));
}

TEST(DroppedPaths, RealClockTakeSeesAMessageFromAnotherThread) {
  DroppedPathStore store;
  std::thread poster([&] {
    std::this_thread::sleep_for(30ms);
    store_dropped_paths(store, "r1", {{"/m/a.mp3", false}});
  });
  auto got = take_dropped_paths(store, "r1", 3s);
  // Joined before the assertion, because a failed ASSERT returns at once and destroying a thread
  // that is still joinable ends the program.
  poster.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->at(0).path, "/m/a.mp3");
}

}  // namespace
}  // namespace vt::app
