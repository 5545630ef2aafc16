// The start-up tidy of the cloud cache, the background fetch queue with its
// one task, the return online, and the status snapshot that reports them.
#include <gtest/gtest.h>

#include <fstream>
#include <stop_token>
#include <thread>

#include "app/cloud/cloud_queue.h"
#include "app/cloud/cloud_status.h"
#include "cloud_rig.h"
#include "vt-library/connection.h"

namespace vt::app {
namespace {

namespace fs = std::filesystem;
using test::CloudRig;
using test::eventually;

// The default text is 8 bytes long, the size that the tidy test records for its copies. Missing
// parent folders are made first, because the import alone creates none.
void put_file(const fs::path& path, const std::string& bytes = "old copy") {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Returned by value, so what a test looks at stays the same while the background task goes on.
CloudFetchState fetch_state(CloudRig& rig) { return rig.state().cloud.fetch.get(); }

// Gives -1 when the query fails or the song has no row, a value the caller's check for a time
// above 0 catches.
int64_t fetched_at(CloudRig& rig, const std::string& id) {
  auto conn = rig.lib().lock();
  auto st = conn->prepare("SELECT fetched_at FROM cloud_tracks WHERE track_id = ?1");
  EXPECT_TRUE(st);
  if (!st) return -1;
  auto row = st->bind(1, id).step();
  return row && *row ? st->int64(0) : -1;
}

// The flag is read under the mutex because the task runs on another thread. It is also false
// before a first task has started, so being idle does not by itself show that a fetch has run.
bool task_idle(CloudRig& rig) {
  std::lock_guard lock(rig.state().cloud.fetch.mu);
  return !rig.state().cloud.fetch.value.task_running;
}

TEST(CloudTidy, CopiesFollowTheKeptFlagAndStrayPartsGo) {
  VT_REQUIRE_LOCAL_ORIGIN();
  CloudRig rig;
  rig.service.answer(200, "audio/mpeg", "fetched again");
  const std::string played = rig.add("google", "played", "a.mp3");   // copy here, not kept
  const std::string kept = rig.add("google", "kept", "b.mp3");       // copy here, kept
  const std::string vanished = rig.add("google", "gone", "c.mp3");   // kept, copy deleted meanwhile
  const std::string recorded = rig.add("google", "stale", "d.mp3");  // not kept, copy deleted meanwhile
  // Only two of the four songs get a file, while all four are recorded as fetched below. The other
  // two therefore have a record without a copy, as if the file had been deleted while the program
  // was closed.
  for (const auto& id : {played, kept}) put_file(rig.row(id).path);
  for (const auto& id : {played, kept, vanished, recorded})
    ASSERT_TRUE(library::record_cloud_fetch(rig.lib(), id, 8));
  {
    auto conn = rig.lib().lock();
    // The flag is set by SQL because keep_cloud_offline would also queue the songs, and the single
    // request counted at the end must come from the tidy. The braces give the connection back
    // before the next query asks for it.
    ASSERT_TRUE(conn->exec("UPDATE cloud_tracks SET offline = 1 WHERE file_id IN ('kept', 'gone')"));
  }
  const int64_t played_at = fetched_at(rig, played);
  ASSERT_GT(played_at, 0);
  const fs::path google = rig.cache() / "google";
  // Three leftovers that belong to no song: a ".part" file, which must go, a finished file, which
  // must stay, and a folder whose name merely ends in ".part", which must stay too.
  put_file(google / "x.mp3.part");
  put_file(google / "x.mp3");
  fs::create_directories(google / "y.part");

  tidy_cloud_cache(rig.app);

  EXPECT_FALSE(fs::exists(rig.row(played).path));
  EXPECT_FALSE(rig.row(played).local_bytes);
  EXPECT_FALSE(rig.row(recorded).local_bytes);
  EXPECT_TRUE(fs::exists(rig.row(kept).path));
  EXPECT_EQ(rig.row(kept).local_bytes, 8);
  EXPECT_FALSE(fs::exists(google / "x.mp3.part"));
  EXPECT_TRUE(fs::exists(google / "x.mp3"));
  EXPECT_TRUE(fs::is_directory(google / "y.part"));
  // Removing the copy clears its size but keeps the time it was fetched.
  EXPECT_EQ(fetched_at(rig, played), played_at);
  // The kept song whose copy vanished is fetched in the background.
  ASSERT_TRUE(eventually([&] { return rig.row(vanished).local_bytes.has_value() && task_idle(rig); }));
  // Only the kept song without a copy is fetched. The two that are not kept stay away until they
  // are played, and the kept one still has its file.
  EXPECT_EQ(rig.content_requests(), 1u);
}

TEST(CloudTidy, NothingIsTouchedWhenTheSongsCannotBeListed) {
  CloudRig rig;
  const std::string id = rig.add("dropbox", "f1", "a.mp3");
  const fs::path copy = rig.row(id).path;
  put_file(copy);
  put_file(rig.cache() / "dropbox" / "x.mp3.part");
  {
    // A row the listing can't read makes the whole list fail.
    auto conn = rig.lib().lock();
    ASSERT_TRUE(conn->exec("UPDATE tracks SET file_size = 'many' WHERE id = '" + id + "'"));
  }
  // Makes sure the listing really fails; otherwise the checks below could pass for another reason.
  ASSERT_FALSE(library::list_cloud_tracks(rig.lib()));
  tidy_cloud_cache(rig.app);
  // Without the list there is no telling which copies are kept, so even the stray ".part" file is
  // left where it is.
  EXPECT_TRUE(fs::exists(copy));
  EXPECT_TRUE(fs::exists(rig.cache() / "dropbox" / "x.mp3.part"));
  EXPECT_TRUE(fetch_state(rig).queue.empty());
  // The status still comes back, with no songs.
  auto status = cloud_status_json(cloud_status(rig.state()));
  EXPECT_EQ(status["songs"], 0);
}

TEST(CloudQueue, WithoutAConnectionTheQueueEmptiesAndEveryoneWaitsForTheReturnOnline) {
  VT_REQUIRE_LOCAL_ORIGIN();
  CloudRig rig;
  rig.service.answer(200, "audio/mpeg", "song");
  std::vector<std::string> ids;
  for (const char* f : {"f1", "f2", "f3"}) ids.push_back(rig.add("dropbox", f, std::string(f) + ".mp3"));
  rig.state().net.set_online(false, "test");
  // Declared after the rig and so destroyed before it: the jthread asks the watcher to stop and
  // joins it while the state it uses still exists.
  std::jthread watcher([&](std::stop_token stop) { watch_online_for_cloud(rig.app, stop, std::chrono::milliseconds(20)); });

  auto counts = keep_cloud_offline(rig.app, ids, true);
  EXPECT_EQ(counts.changed, 3u);
  // Being offline does not prevent queueing. It is the task that meets the missing connection.
  EXPECT_EQ(counts.queued, 3u);
  ASSERT_TRUE(eventually([&] { return task_idle(rig); }));
  CloudFetchState f = fetch_state(rig);
  EXPECT_TRUE(f.queue.empty());
  ASSERT_TRUE(f.last_error);
  // The error names the first song, which shows that the task stopped there and dropped the rest
  // of the queue. Had it tried the others, the error would name the last one.
  EXPECT_EQ(f.last_error->id, ids[0]);
  EXPECT_EQ(f.last_error->name, "f1.mp3");
  EXPECT_EQ(f.last_error->code, "internet_required");
  auto status = cloud_status_json(cloud_status(rig.state()));
  // Waiting counts kept songs without a copy, so it stays at 3 although the queue is empty.
  EXPECT_EQ(status["waiting"], 3);
  EXPECT_EQ(status["queued"], 0);
  EXPECT_EQ(status["lastError"]["code"], "internet_required");
  EXPECT_EQ(status["online"], false);

  // From here nothing but the watcher acts: it has to notice the change and queue the kept songs
  // again.
  rig.state().net.set_online(true, "test");
  ASSERT_TRUE(eventually([&] {
    for (const auto& id : ids)
      if (!rig.row(id).local_bytes) return false;
    return task_idle(rig);
  }));
  EXPECT_EQ(rig.content_requests(), 3u);
  status = cloud_status_json(cloud_status(rig.state()));
  EXPECT_EQ(status["waiting"], 0);
  EXPECT_EQ(status["kept"]["songs"], 3);
  // Three songs with the 4 bytes of "song" each.
  EXPECT_EQ(status["kept"]["bytes"], 12);
  EXPECT_EQ(status["fetched"], nlohmann::json({{"bytes", 12}, {"songs", 3}}));
  EXPECT_EQ(status["lastError"]["id"], ids[0]) << "kept until the next failure";
}

TEST(CloudQueue, ADriveToReconnectDoesNotStopTheOthersAndNothingIsQueuedTwice) {
  VT_REQUIRE_LOCAL_ORIGIN();
  CloudRig rig;
  std::vector<std::string> ids;
  for (const char* f : {"f1", "needs-reconnect", "f3"}) ids.push_back(rig.add("dropbox", f, "x.mp3"));
  std::atomic<bool> release{false};
  rig.service.on([&](const httplib::Request& req, httplib::Response& res) {
    // Every answer waits for `release`, but once it is set the later ones pass at once.
    eventually([&] { return release.load(); });
    if (req.path.find("needs-reconnect") != std::string::npos) {
      res.status = 403;
      res.set_content(R"({"error":"Dropbox needs you again."})", "application/json");
    } else {
      res.set_content("song", "audio/mpeg");
    }
  });
  // The first download holds the task while the songs are asked for again:
  // only the one being fetched is queued again (and then found at once).
  keep_cloud_offline(rig.app, ids, true);
  // Once the request has been seen, the first song has left the queue and is being fetched. Asking
  // again before that would give a different count.
  ASSERT_TRUE(eventually([&] { return rig.content_requests() == 1; }));
  EXPECT_EQ(keep_cloud_offline(rig.app, ids, true).queued, 1u);
  requeue_kept_cloud_songs(rig.app);
  // The second and third song were still queued, and the first was added behind them: 3 entries.
  // The call to requeue the kept songs found them all there and added nothing.
  EXPECT_EQ(fetch_state(rig).queue.size(), 3u);
  release = true;
  ASSERT_TRUE(eventually([&] { return task_idle(rig); }));
  // The task goes through four entries but sends three requests, because the first song's second
  // turn finds the copy already here.
  EXPECT_EQ(rig.content_requests(), 3u);
  EXPECT_TRUE(rig.row(ids[0]).local_bytes);
  EXPECT_FALSE(rig.row(ids[1]).local_bytes);
  EXPECT_TRUE(rig.row(ids[2]).local_bytes);
  auto f = fetch_state(rig);
  ASSERT_TRUE(f.last_error);
  // A refused drive costs only its own song, unlike a missing connection, which empties the queue.
  // The error also outlasts the third song's success.
  EXPECT_EQ(f.last_error->code, "cloud_not_connected");
  EXPECT_EQ(f.last_error->error, "Dropbox needs you again. Reconnect Dropbox in the library's Cloud view.");
}

TEST(CloudStatus, NothingSetUpAndADownloadInProgress) {
  VT_REQUIRE_LOCAL_ORIGIN();
  CloudRig rig;
  auto empty = rig.json("GET", "/__desktop/cloud");
  EXPECT_EQ(empty, rig.json("GET", "/__desktop/cloud/"));
  EXPECT_EQ(empty["songs"], 0);
  EXPECT_EQ(empty["waiting"], 0);
  EXPECT_EQ(empty["queued"], 0);
  for (const char* pair : {"kept", "session", "fetched"}) EXPECT_EQ(empty[pair], nlohmann::json({{"bytes", 0}, {"songs", 0}}));
  EXPECT_EQ(empty["fetching"], nlohmann::json::array());
  EXPECT_TRUE(empty["lastError"].is_null());
  EXPECT_EQ(empty["online"], true);
  EXPECT_EQ(empty["folder"], rig.cache().string());
  EXPECT_EQ(empty["rev"], rig.lib().rev());

  // A download with no stated length and no stored size: total 0, done growing.
  const std::string id = rig.add("microsoft", "f1", "x.mp3");
  std::atomic<bool> release{false};
  rig.service.on([&](const httplib::Request&, httplib::Response& res) {
    // Written out here because the test needs a pause between two pieces of known size: 5 bytes
    // that the status can show, then 3 more for a total of 8.
    res.set_chunked_content_provider("audio/mpeg", [&](size_t, httplib::DataSink& out) {
      out.write("12345", 5);
      eventually([&] { return release.load(); });
      out.write("678", 3);
      out.done();
      return true;
    });
  });
  // The call returns only when the download has ended, so it needs its own thread while the test
  // reads the status.
  std::thread fetch([&] { (void)ensure_cloud_song_local(rig.state(), id); });
  ASSERT_TRUE(eventually([&] {
    auto f = rig.json("GET", "/__desktop/cloud")["fetching"];
    return f.size() == 1 && f[0]["done"] == 5;
  }));
  EXPECT_EQ(rig.json("GET", "/__desktop/cloud")["fetching"][0],
            nlohmann::json({{"id", id}, {"name", "x.mp3"}, {"provider", "microsoft"}, {"done", 5}, {"total", 0}}));
  release = true;
  fetch.join();
  auto after = rig.json("GET", "/__desktop/cloud");
  EXPECT_EQ(after["fetching"], nlohmann::json::array());
  // The song was fetched but never marked to be kept, so its 8 bytes count under "session" and not
  // under "kept".
  EXPECT_EQ(after["session"], nlohmann::json({{"bytes", 8}, {"songs", 1}}));
}

}  // namespace
}  // namespace vt::app
