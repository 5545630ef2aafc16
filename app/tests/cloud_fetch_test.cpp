// Fetching a cloud song into the cloud cache against a scripted web service:
// the request it sends, one download for callers that meet, the copy and
// its record, and every way a download fails leaving no ".part" behind.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "app/cloud/cloud_fetch.h"
#include "cloud_rig.h"
#include "vt-library/tests/fixtures.h"

namespace vt::app {
namespace {

namespace fs = std::filesystem;
using test::CloudRig;
using test::eventually;
using Kind = CloudFetchErrorKind;

// Binary mode keeps the bytes exact for comparison. A file that can't be opened gives an empty
// string rather than a failure, so a missing copy shows up as a mismatch with the expected bytes.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The letters a to z repeat, so a piece put in the wrong place shows in a comparison and not only
// in the length. Pieces of 65536 bytes, for example, start 16 letters further on each time,
// because 65536 is 26 * 2520 + 16.
std::string song_bytes(size_t n) {
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; ++i) bytes[i] = char('a' + i % 26);
  return bytes;
}

// A body sent as chunks of `piece` bytes; `between` runs after the first.
void chunked(httplib::Response& res, std::string body, size_t piece, std::function<void()> between = {}) {
  // The provider runs after the handler has returned, so it holds its own copies of the body, the
  // piece size and `between`. Whatever `between` itself captured by reference must still outlive
  // the request.
  res.set_chunked_content_provider("audio/mpeg", [=](size_t, httplib::DataSink& out) {
    // An empty body skips the loop and goes straight to done(), which gives an answer with no
    // bytes and no stated length.
    for (size_t at = 0; at < body.size(); at += piece) {
      // The last piece may be shorter: 300,000 bytes in pieces of 65536 make four full ones and
      // one of 37,856. A failed write means the client has gone, and returning false ends the
      // answer there.
      if (!out.write(body.data() + at, std::min(piece, body.size() - at))) return false;
      if (at == 0 && between) between();
    }
    out.done();
    return true;
  });
}

TEST(CloudFetchNames, PercentEncodingAndPartFiles) {
  struct {
    const char* in;
    const char* out;
  } encoded[] = {{"a/b c", "a%2Fb%20c"}, {"é", "%C3%A9"}, {"AZaz09-_.~!'()*", "AZaz09-_.~!'()*"},
                 {"x&y=z?#%+", "x%26y%3Dz%3F%23%25%2B"}, {"", ""}};
  // Encoding goes by UTF-8 byte, so one accented letter becomes two escapes. The characters left
  // as they are match those of JavaScript's encodeURIComponent, and "/" is escaped so that an id
  // stays one segment of the address.
  for (const auto& c : encoded) EXPECT_EQ(percent_encode(c.in), c.out) << c.in;

  struct {
    const char* copy;
    const char* part;
  } parts[] = {{"/c/x.mp3", "/c/x.mp3.part"}, {"/c/track", "/c/track.bin.part"},
               {"/c/a.b.flac", "/c/a.b.flac.part"}, {"/c/.hidden", "/c/.hidden.bin.part"},
               {"/c/x.\xff", "/c/x.bin.part"}};
  // ".part" is added after the last extension, and "bin" stands in where there is none. A leading
  // dot starts a name, not an extension, so ".hidden" counts as having none, and an extension that
  // is not valid UTF-8 is replaced in the same way.
  for (const auto& c : parts) EXPECT_EQ(part_path_for(c.copy), fs::path(c.part)) << c.copy;
}

TEST(CloudFetch, DownloadsIntoTheCacheSendingTheDriveFileAndRecordsTheCopy) {
  VT_REQUIRE_LOCAL_ORIGIN();
  CloudRig rig;
  rig.sign_in("t1");
  const std::string bytes = song_bytes(300'000);
  // The slash and the spaces are there for the request target checked below: the id must arrive as
  // one path segment and the name as one query value.
  const std::string id = rig.add("dropbox", "a/b c", "My Song.mp3", int64_t(bytes.size()));
  const fs::path copy = rig.row(id).path;
  bool part_seen = false;
  rig.service.on([&](const httplib::Request&, httplib::Response& res) {
    // The callback runs between the first and second piece, while the download is certainly
    // unfinished. That is the moment to look for the ".part" file, because it must be gone once
    // the call returns.
    chunked(res, bytes, 65536, [&] {
      part_seen = eventually([&] { return fs::exists(fs::path(copy.string() + ".part")); }, std::chrono::seconds(10));
    });
  });
  // Taken after the import, which may change the revision itself, so that the later comparison
  // shows the change made by recording the copy.
  const uint64_t rev = rig.lib().rev();

  auto local = ensure_cloud_song_local(rig.state(), id);
  ASSERT_TRUE(local) << local.error().message;
  EXPECT_EQ(*local, copy);
  EXPECT_EQ(copy.parent_path(), rig.cache() / "dropbox");
  EXPECT_TRUE(part_seen);
  EXPECT_EQ(read_file(copy), bytes);
  EXPECT_TRUE(rig.parts().empty());

  auto seen = rig.service.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/cloud/dropbox/files/a%2Fb%20c/content?name=My%20Song.mp3");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer t1");
  EXPECT_EQ(seen[0].header("X-Vantz-Client"), "desktop/1.0.11");
  EXPECT_TRUE(seen[0].header("User-Agent").starts_with("VantzTolveDesktop/1.0.11 ("));

  EXPECT_EQ(rig.row(id).local_bytes, int64_t(bytes.size()));
  EXPECT_EQ(rig.state().cloud.fetched_songs.load(), 1u);
  EXPECT_EQ(rig.state().cloud.fetched_bytes.load(), bytes.size());
  EXPECT_GT(rig.lib().rev(), rev);
  EXPECT_TRUE(rig.state().cloud.fetch.get().in_flight.empty());

  // A recorded copy that is here needs no network, even offline; one deleted
  // outside the program is fetched again.
  rig.state().net.set_online(false, "test");
  EXPECT_TRUE(ensure_cloud_song_local(rig.state(), id));
  rig.state().net.set_online(true, "test");
  fs::remove(copy);
  EXPECT_TRUE(ensure_cloud_song_local(rig.state(), id));
  // One request for the first download and one after the copy was deleted. The call made offline
  // in between added none.
  EXPECT_EQ(rig.content_requests(), 2u);
}

TEST(CloudFetch, ResourceKeyGoesAlongOnlyWhenItHasText) {
  VT_REQUIRE_LOCAL_ORIGIN();
  CloudRig rig;
  rig.service.answer(200, "audio/mpeg", "song");
  for (const char* key : {"", "k/1"}) {
    // The key is part of the file id too, so the two rounds add two different songs, "f-" and
    // "f-k/1". The empty key is passed as a present but empty string, not as a missing one, and
    // must still be left out of the address.
    CloudEntry e{std::string("f-") + key, "s.mp3", std::nullopt, std::nullopt, std::string(key), std::nullopt};
    auto ids = import_cloud_entries("google", {e}, rig.cache(), rig.lib());
    ASSERT_TRUE(ids && ids->size() == 1);
    ASSERT_TRUE(ensure_cloud_song_local(rig.state(), ids->front()));
  }
  auto seen = rig.service.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/api/cloud/google/files/f-/content?name=s.mp3");
  EXPECT_EQ(seen[1].target, "/api/cloud/google/files/f-k%2F1/content?name=s.mp3&resourceKey=k%2F1");
  EXPECT_FALSE(seen[0].has_header("Authorization"));  // signed out: no token
}

TEST(CloudFetch, UpToThreeRedirectsAreFollowed) {
  VT_REQUIRE_LOCAL_ORIGIN();
  for (int redirects : {3, 4}) {
    CloudRig rig;
    const std::string id = rig.add("dropbox", "f1", "x.mp3");
    // The content address sends on to /r{n-1}, and on down to /r0.
    rig.service.on([&](const httplib::Request& req, httplib::Response& res) {
      // Each hop counts down by one. With 3 redirects the path is /content, /r2, /r1, /r0, and the
      // song arrives; with 4 it starts at /r3, and the fourth redirect is one too many. substr(2)
      // drops the "/r" to leave the number.
      int left = req.path.ends_with("/content") ? redirects - 1 : std::stoi(req.path.substr(2));
      if (req.path.ends_with("/content") || left > 0) {
        res.status = 302;
        res.set_header("Location", "/r" + std::to_string(req.path.ends_with("/content") ? left : left - 1));
      } else {
        res.set_content("song", "audio/mpeg");
      }
    });
    auto local = ensure_cloud_song_local(rig.state(), id);
    EXPECT_EQ(local.ok(), redirects == 3) << redirects;
    if (!local) {
      EXPECT_EQ(local.error().kind, Kind::Other);
    }
    // Giving up on a chain of redirects is no lost connection, so later songs can still be
    // fetched.
    EXPECT_TRUE(rig.state().net.online());
  }
}

TEST(CloudFetch, CallersThatMeetShareOneDownload) {
  VT_REQUIRE_LOCAL_ORIGIN();
  CloudRig rig;
  const std::string id = rig.add("dropbox", "f1", "x.mp3");
  // The first download waits until the second caller queues behind it.
  rig.service.on([&](const httplib::Request&, httplib::Response& res) {
    // Without this wait the second caller could arrive after the copy was recorded and simply find
    // it, and a single request would then say nothing about sharing. The count() check comes first
    // because locks[id] on a missing key would add an empty entry and then use it.
    eventually([&] {
      auto locks = rig.state().cloud.fetch.get().fetch_locks;
      return locks.count(id) && locks[id]->arrivals() >= 2;
    });
    res.set_content("song bytes", "audio/mpeg");
  });
  // Both start as errors, so a thread that stored no result would fail the assertions below.
  CloudResult<fs::path> a = CloudFetchError{}, b = CloudFetchError{};
  std::thread first([&] { a = ensure_cloud_song_local(rig.state(), id); });
  std::thread second([&] { b = ensure_cloud_song_local(rig.state(), id); });
  first.join();
  second.join();
  ASSERT_TRUE(a) << a.error().message;
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(*a, *b);
  // The second caller gets the same path as the first without a request of its own.
  EXPECT_EQ(rig.content_requests(), 1u);
}

TEST(CloudFetch, AFreshTokenIsTriedOnceAfterA401) {
  VT_REQUIRE_LOCAL_ORIGIN();
  for (bool fresh_works : {true, false}) {
    CloudRig rig;
    rig.sign_in("t1");
    const std::string id = rig.add("dropbox", "f1", "x.mp3");
    // The token t1 is refused in both rounds. The refresh hands out t2, which is accepted only
    // when fresh_works is set, so the other round sees a 401 for the new token as well.
    rig.service.on([&](const httplib::Request& req, httplib::Response& res) {
      if (req.path == "/api/desktop/auth/refresh") {
        res.set_content(R"({"accessToken":"t2","refreshToken":"r2"})", "application/json");
      } else if (fresh_works && req.get_header_value("Authorization") == "Bearer t2") {
        res.set_content("song", "audio/mpeg");
      } else {
        res.status = 401;
        res.set_content(R"({"error":"Sign in to continue."})", "application/json");
      }
    });
    auto local = ensure_cloud_song_local(rig.state(), id);
    // The same counts hold in both rounds: the content with t1, one refresh, the content with t2.
    // A second 401 ends the fetch instead of starting another refresh, which could otherwise go on
    // without end.
    EXPECT_EQ(rig.content_requests(), 2u);
    EXPECT_EQ(rig.service.count("/api/desktop/auth/refresh"), 1u);
    if (fresh_works) {
      EXPECT_TRUE(local) << local.error().message;
    } else {
      ASSERT_FALSE(local);
      EXPECT_EQ(local.error().kind, Kind::CloudNotConnected);
      EXPECT_EQ(local.error().message, "Sign in to continue. Reconnect Dropbox in the library's Cloud view.");
    }
  }
}

TEST(CloudFetch, ErrorAnswersGiveTheirKindAndSentence) {
  VT_REQUIRE_LOCAL_ORIGIN();
  // The kind comes from the status or from the body's code: 403 is enough alone, while 409 and 400
  // count as a drive to reconnect here through their codes. The sentence is the body's "error" if
  // it has one, otherwise the provider's name with the status, as for the plain text 500. The
  // advice to reconnect follows only for CloudNotConnected, so the 404 keeps its sentence
  // unchanged.
  struct Case {
    int status;
    const char* type;
    const char* body;
    const char* provider;
    Kind kind;
    const char* message;
  } cases[] = {
      {403, "application/json", R"({"error":"T"})", "dropbox", Kind::CloudNotConnected,
       "T Reconnect Dropbox in the library's Cloud view."},
      {500, "text/plain", "oops", "google", Kind::Other, "Google Drive answered 500 Internal Server Error."},
      {409, "application/json", R"({"error":"E","code":"drive_not_connected"})", "microsoft",
       Kind::CloudNotConnected, "E Reconnect OneDrive in the library's Cloud view."},
      {400, "application/json", R"({"code":"reauth"})", "dropbox", Kind::CloudNotConnected,
       "Dropbox answered 400 Bad Request. Reconnect Dropbox in the library's Cloud view."},
      {404, "application/json", R"({"error":"Gone from the drive."})", "google", Kind::Other, "Gone from the drive."},
  };
  for (const Case& c : cases) {
    CloudRig rig;
    const std::string id = rig.add(c.provider, "f1", "x.mp3");
    rig.service.answer(c.status, c.type, c.body);
    auto local = ensure_cloud_song_local(rig.state(), id);
    ASSERT_FALSE(local) << c.status;
    EXPECT_EQ(local.error().kind, c.kind) << c.status;
    EXPECT_EQ(local.error().message, c.message);
    EXPECT_TRUE(rig.state().net.online()) << "an answer is no lost connection";
    // No size is recorded after a failure, so the song does not pass for one that is here.
    EXPECT_FALSE(rig.row(id).local_bytes);
    EXPECT_TRUE(rig.parts().empty());
  }
}

TEST(CloudFetch, ABodyCutShortAnswersTheMediaRouteAndLeavesNothing) {
  VT_REQUIRE_LOCAL_ORIGIN();
  // The header promises 10 bytes, but the connection closes after the 4 bytes "abcd". The "4 of 10
  // bytes" in the sentence below comes from these two numbers.
  test::RawService cut("HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\nabcd");
  CloudRig rig;
  // The rig starts out pointing at its own scripted service, so the origin has to be replaced
  // before the song is asked for.
  rig.state().web->origin = cut.origin();
  const std::string id = rig.add("dropbox", "f1", "x.mp3");
  auto a = rig.json("GET", "/__desktop/media/" + id, "", 503);
  EXPECT_EQ(a, nlohmann::json({{"code", "internet_required"},
                               {"error", "The connection to Dropbox ended before \u201Cx.mp3\u201D arrived (4 of 10 bytes)."}}));
  EXPECT_TRUE(rig.parts().empty());
  // A body that ends early leaves the state online, although the answer's code is
  // internet_required. A body that falls silent is treated differently: the stall case further
  // down turns the state offline.
  EXPECT_TRUE(rig.state().net.online());
  EXPECT_TRUE(rig.state().cloud.fetch.get().in_flight.empty());
}

TEST(CloudFetch, EmptyBodiesEndBeforeTheSongArrived) {
  VT_REQUIRE_LOCAL_ORIGIN();
  // A stated length of 0 counts 0 of 0; no stated length counts the stored size.
  for (bool stated : {true, false}) {
    CloudRig rig;
    const std::string id = rig.add("google", "f1", "x.mp3", 500);
    rig.service.on([&](const httplib::Request&, httplib::Response& res) {
      if (stated) res.set_content("", "audio/mpeg");
      else chunked(res, "", 1);
    });
    auto local = ensure_cloud_song_local(rig.state(), id);
    // The status is 200 in both rounds, yet a body with no bytes is a failure, so an empty file is
    // not taken for the song.
    ASSERT_FALSE(local);
    EXPECT_EQ(local.error().kind, Kind::InternetRequired);
    EXPECT_EQ(local.error().message, std::string("The connection to Google Drive ended before \u201Cx.mp3\u201D arrived (0 of ") +
                                         (stated ? "0" : "500") + " bytes).");
  }
}

TEST(CloudFetch, TooLittleSpaceOrADiskThatFillsUp) {
  VT_REQUIRE_LOCAL_ORIGIN();
  {
    CloudRig rig;
    const std::string id = rig.add("dropbox", "big", "x.mp3", int64_t(1) << 30);
    // One byte less than the song's size of 1 << 30, which is 1,073,741,824. The sentence rounds
    // down to whole MB: 1,073,741,823 / 1,048,576 is just under 1024 and is shown as 1023.
    rig.disk->set_free_bytes(1'073'741'823);
    auto local = ensure_cloud_song_local(rig.state(), id);
    ASSERT_FALSE(local);
    EXPECT_EQ(local.error().kind, Kind::DiskFull);
    EXPECT_EQ(local.error().message, "Not enough disk space for \u201Cx.mp3\u201D (1023 MB free).");
    // The stored size is enough to refuse the song, so nothing is sent to the service.
    EXPECT_EQ(rig.content_requests(), 0u);
  }
  // A 3 MiB song on a disk that holds 1.5 MiB of it, and a disk that fills
  // up at the last write of a small one.
  for (size_t size : {size_t(3) << 20, size_t(100'000)}) {
    CloudRig rig;
    const std::string id = rig.add("dropbox", "f1", "x.mp3");
    rig.service.answer(200, "audio/mpeg", song_bytes(size));
    // Half the size is 1,572,864 bytes for the large song and 50,000 for the small one. No size
    // was given at import, so the check made before the request can't catch either of them and the
    // write itself has to fail.
    rig.disk->set_file_limit(size / 2, ENOSPC);
    auto local = ensure_cloud_song_local(rig.state(), id);
    ASSERT_FALSE(local) << size;
    EXPECT_EQ(local.error().kind, Kind::DiskFull);
    EXPECT_EQ(local.error().message, "The disk filled up while fetching \u201Cx.mp3\u201D.");
    EXPECT_TRUE(rig.parts().empty());
    // The final path must stay empty as well: a partial file there could be taken for a finished
    // copy.
    EXPECT_FALSE(fs::exists(rig.row(id).path));
  }
  // Other write failures keep the system's words.
  CloudRig rig;
  const std::string id = rig.add("dropbox", "f1", "x.mp3");
  rig.service.answer(200, "audio/mpeg", song_bytes(10));
  rig.disk->fail_writes(EIO);
  auto local = ensure_cloud_song_local(rig.state(), id);
  ASSERT_FALSE(local);
  // Only the error number differs from the cases above: ENOSPC gives DiskFull with its own
  // sentence, EIO gives Other with the system's text.
  EXPECT_EQ(local.error().kind, Kind::Other);
  EXPECT_EQ(local.error().message, "The song can't be saved: Input/output error");
}

TEST(CloudFetch, OfflineAndLostConnections) {
  VT_REQUIRE_LOCAL_ORIGIN();
  const std::string needs_internet =
      "\u201Cx.mp3\u201D is on Dropbox: playing it needs the internet. Choose Available Offline while online to "
      "keep it on this PC.";
  {
    // Offline: at once, with no folder made and nothing sent.
    CloudRig rig;
    const std::string id = rig.add("dropbox", "f1", "x.mp3");
    rig.state().net.set_online(false, "test");
    auto local = ensure_cloud_song_local(rig.state(), id);
    ASSERT_FALSE(local);
    EXPECT_EQ(local.error().kind, Kind::InternetRequired);
    EXPECT_EQ(local.error().message, needs_internet);
    // This also shows that importing a song does not make the cache folder.
    EXPECT_FALSE(fs::exists(rig.cache()));
    EXPECT_TRUE(rig.service.seen().empty());
  }
  {
    // Nothing listens: the offline ending, and the state turns offline.
    CloudRig rig;
    rig.state().web->origin = test::closed_origin();
    const std::string id = rig.add("dropbox", "f1", "x.mp3");
    auto local = ensure_cloud_song_local(rig.state(), id);
    ASSERT_FALSE(local);
    EXPECT_EQ(local.error().message, needs_internet);
    // The state was online when the call began, so it is the failed connection that turned it
    // offline, and the reason names the fetch.
    EXPECT_FALSE(rig.state().net.online());
    EXPECT_EQ(rig.state().net.reason(), "a cloud song couldn't be fetched");
  }
  {
    // The body stops coming for longer than the stall limit.
    CloudRig rig;
    // Long enough that only the silence after the first piece can reach it.
    rig.state().cloud.stall_limit = std::chrono::milliseconds(1500);
    const std::string id = rig.add("dropbox", "f1", "x.mp3");
    std::atomic<bool> release{false};
    rig.service.on([&](const httplib::Request&, httplib::Response& res) {
      // The first 1000 bytes arrive, then the service stays silent until `release` is set. That
      // wait may last 20 seconds, far beyond the stall limit of 1.5, so the fetch gives up first.
      chunked(res, song_bytes(200'000), 1000, [&] { eventually([&] { return release.load(); }); });
    });
    auto local = ensure_cloud_song_local(rig.state(), id);
    // Set before the assertions, which may leave the test early. Otherwise the handler would go on
    // waiting up to its own limit of 20 seconds.
    release = true;
    ASSERT_FALSE(local);
    EXPECT_EQ(local.error().kind, Kind::InternetRequired);
    EXPECT_EQ(local.error().message, "The connection to Dropbox was lost while fetching \u201Cx.mp3\u201D.");
    EXPECT_FALSE(rig.state().net.online());
    EXPECT_TRUE(rig.parts().empty());
    EXPECT_TRUE(rig.state().cloud.fetch.get().in_flight.empty());
  }
}

// A file id of "." or ".." would step out of the file's download address
// (".../files/../content"): such an entry is not imported, and one already
// in a library is not fetched.
TEST(CloudFetch, AFileIdOfDotsIsNeitherImportedNorFetched) {
  VT_REQUIRE_LOCAL_ORIGIN();
  CloudRig rig;
  rig.service.answer(200, "audio/mpeg", "song");
  std::vector<CloudEntry> dots;
  for (const char* id : {"..", ".", ""}) dots.push_back(CloudEntry{id, "s.mp3", {}, {}, {}, {}});
  auto none = import_cloud_entries("google", dots, rig.cache(), rig.lib());
  // The import as a whole succeeds and only leaves these entries out, so one bad entry need not
  // cost the user the others.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // Two dots inside a longer id are harmless, so the import takes this one. The row is then
  // changed by SQL, since the import would refuse ".." itself.
  const std::string id = rig.add("google", "f..1", "s.mp3");
  library::testing::sql(rig.lib(), "UPDATE cloud_tracks SET file_id = '..' WHERE track_id = '" + id + "'");
  auto local = ensure_cloud_song_local(rig.state(), id);
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().kind, Kind::Other);
  EXPECT_EQ(local.error().message, "\u201Cs.mp3\u201D can't be fetched: Google Drive gave it no usable file id.");
  // The id is checked before a request is built, so the service never sees an address with ".." in
  // it.
  EXPECT_TRUE(rig.service.seen().empty());
}

TEST(CloudFetch, SongsThatAreNoCloudSongs) {
  CloudRig rig;
  // No song in this new library has the id. The ending is a plain failure, not a call to go online
  // or to reconnect a drive.
  auto local = ensure_cloud_song_local(rig.state(), "d_0000000000000000");
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().kind, Kind::Other);
  EXPECT_EQ(local.error().message, "That song isn't in your library.");
}

}  // namespace
}  // namespace vt::app
