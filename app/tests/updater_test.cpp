// The updater through its routes and operations, against a scripted local
// release store: the status and settings file, checks, downloads with their
// progress messages and refusals, a channel change that voids a download,
// the restart, and the automatic passes on a clock the test moves.
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "app/protocol/answers.h"
#include "app/protocol/route_families.h"
#include "app/protocol/rec_api.h"
#include "os/disk.h"
#include "tools/vt-webservice/web_service.h"
#include "update_rig.h"
#include "vt-audio/tests/recorder_fixture.h"

namespace vt::app {
namespace {

using nlohmann::json;
using test::UpdateRig;
using namespace std::chrono_literals;

// Drives the updater by the requests its page would make and compares the answers, the messages
// posted to the window and the requests the store received. The usual path is a check that reads
// the channel's manifest, a download that verifies and stages the package, then a restart.
// Downloads normally run in the background, so tests wait for the state to leave "downloading"
// before they look at the outcome. The updater's status is shared with that work, and tests that
// edit it directly hold status.mu. Timing tests replace the clock or the timer.
ProtocolResponse call(UpdateRig& rig, const std::string& method, const std::string& path, std::string body = "") {
  ProtocolRequest r;
  r.method = method;
  r.uri = "vantztolve://localhost" + path;
  r.body = std::move(body);
  return handle_desktop_api(rig.app, std::move(r));
}

// A wrong status is reported but does not stop the test. Parsing does not throw either: a body
// that is not JSON comes back as a discarded value.
json call_json(UpdateRig& rig, const std::string& method, const std::string& path, std::string body = "",
               int status = 200) {
  auto answer = call(rig, method, path, std::move(body));
  EXPECT_EQ(answer.status, status) << method << " " << path << " " << answer.body;
  return json::parse(answer.body, nullptr, false);
}

TEST(Updater, FreshStatusAndTheSettingsFile) {
  UpdateRig rig;
  // Comparing the whole body as text also catches added, renamed or missing fields. The JSON
  // library sorts object keys, hence the alphabetical order.
  EXPECT_EQ(call(rig, "GET", "/__desktop/update").body,
            R"({"autoCheck":true,"available":null,"channel":"stable","current":"1.0.11","error":null,)"
            R"("installOnExit":false,"lastCheck":0,"progress":{"received":0,"total":null},"restart":false,)"
            R"("state":"idle"})");
  auto set = call_json(rig, "POST", "/__desktop/update/settings", R"({"channel":"beta","autoCheck":false})");
  EXPECT_EQ(set["channel"], "beta");
  EXPECT_EQ(set["autoCheck"], false);
  // The file has its own fixed layout: channel before autoCheck, two spaces of indent and no
  // newline at the end.
  EXPECT_EQ(rig.dir.read("updates.json"), "{\n  \"channel\": \"beta\",\n  \"autoCheck\": false\n}");
  // What is not exactly a channel or a boolean changes nothing, yet the file is written again.
  for (const char* body : {R"({"channel":"BETA"})", R"({"autoCheck":"true"})", "not json", "[1]", ""}) {
    // With the file gone, reading it back below proves that this call wrote it, and that it wrote
    // the kept values.
    std::filesystem::remove(rig.dir / "updates.json");
    auto same = call_json(rig, "POST", "/__desktop/update/settings", body);
    EXPECT_EQ(same["channel"], "beta") << body;
    EXPECT_EQ(same["autoCheck"], false) << body;
    EXPECT_EQ(rig.dir.read("updates.json"), "{\n  \"channel\": \"beta\",\n  \"autoCheck\": false\n}") << body;
  }
  // One accepted call and five that changed nothing make six messages.
  EXPECT_EQ(test::update_messages(*rig.shell.main).size(), 6u) << "every settings call tells the page";
  // The path exists but not for this method, and the answer is the same 404 as for an unknown
  // path.
  EXPECT_EQ(call_json(rig, "PUT", "/__desktop/update", "", 404)["error"], "unknown desktop endpoint");
  EXPECT_EQ(call_json(rig, "POST", "/__desktop/update/other", "", 404)["error"], "unknown desktop endpoint");
}

TEST(Updater, ChecksEndByWhatTheManifestSays) {
  VT_REQUIRE_LOCAL_ORIGIN();
  const std::string beta = "/downloads/windows/beta.json", stable = "/downloads/windows/stable.json";
  struct Row {
    const char* name;
    const char* channel;
    std::string path, body;  // what the manifest address answers; other paths 404
    bool online;
    const char* state;
    const char* version;  // announced, or null
  };
  UpdateRig probe;  // only for the manifests' signatures
  // The first argument is the version announced, the second the one the signature is made for;
  // here they agree.
  auto manifest = [&](const std::string& v) { return probe.manifest(v, v); };
  const Row rows[] = {
      {"a pre-release on stable", "stable", stable, manifest("1.0.12-beta.1"), true, "upToDate", nullptr},
      {"a pre-release on beta", "beta", beta, manifest("1.0.12-beta.1"), true, "available", "1.0.12-beta.1"},
      {"a newer release", "stable", stable, manifest("1.0.12"), true, "available", "1.0.12"},
      {"the running version", "beta", beta, manifest("1.0.11"), true, "upToDate", nullptr},
      {"an older one", "stable", stable, manifest("1.0.10"), true, "upToDate", nullptr},
      {"no manifest (404)", "stable", "/elsewhere", "", true, "upToDate", nullptr},
      {"not JSON", "stable", stable, "<html>", true, "upToDate", nullptr},
      {"a bad version", "stable", stable, json{{"version", "1.0"}, {"platforms", json::object()}}.dump(), true,
       "upToDate", nullptr},
      {"no package for this platform", "stable", stable,
       json{{"version", "1.0.12"}, {"platforms", {{"windows-x86_64", {{"url", "https://x"}, {"signature", "s"}}}}}}
           .dump(),
       true, "upToDate", nullptr},
      {"offline, still asked", "stable", stable, manifest("1.0.12"), false, "available", "1.0.12"},
  };
  for (const Row& r : rows) {
    UpdateRig rig;
    // The row's manifest was signed before this rig existed, so the rig takes over the probe's key
    // pair.
    rig.key = probe.key;
    rig.config().public_key = probe.config().public_key;
    std::string body = r.body;
    std::string path = r.path;
    // Captured by value: body and path are declared after the rig and so are destroyed before it,
    // while its store may still hold this handler.
    rig.store.on([=](const httplib::Request& req, httplib::Response& res) {
      if (req.path != path) res.status = 404;
      res.set_content(req.path == path ? body : "{}", "application/json");
    });
    call_json(rig, "POST", "/__desktop/update/settings", json{{"channel", r.channel}}.dump());
    // A check asked for by hand goes out even when the program believes it is offline. The
    // automatic passes, tested further down, skip it in that case.
    rig.app.state->net.set_online(r.online, "test");
    auto answer = call_json(rig, "POST", "/__desktop/update/check");
    EXPECT_EQ(answer["state"], r.state) << r.name;
    EXPECT_TRUE(answer["error"].is_null()) << r.name;
    // The time is in milliseconds and is set whatever the outcome, a missing manifest included. A
    // value in seconds would be a thousand times smaller and fail here.
    EXPECT_GT(answer["lastCheck"].get<int64_t>(), 1'700'000'000'000) << r.name;
    if (r.version) {
      EXPECT_EQ(answer["available"],
                (json{{"version", r.version}, {"notes", std::string("Notes of ") + r.version}, {"date", 1738398600}}))
          << r.name;
    } else {
      EXPECT_TRUE(answer["available"].is_null()) << r.name;
    }
    auto seen = rig.store.seen();
    // One check makes one request, and the channel's name picks the manifest file.
    ASSERT_EQ(seen.size(), 1u) << r.name;
    EXPECT_EQ(seen[0].path, std::string("/downloads/windows/") + r.channel + ".json");
    EXPECT_EQ(seen[0].header("X-Vantz-Client"), "desktop/1.0.11");
    EXPECT_EQ(seen[0].header("User-Agent"), "VantzTolveDesktop/1.0.11 (Linux; vantztolve-desktop)");
    // "checking" first, then the outcome.
    auto posted = test::update_messages(*rig.shell.main);
    // The settings call, "checking" and the outcome make at least three messages. This also keeps
    // the index size() - 2 below in range.
    ASSERT_GE(posted.size(), 3u);
    EXPECT_EQ(posted[posted.size() - 2]["state"], "checking");
    EXPECT_EQ(posted.back()["state"], r.state);
  }
}

TEST(Updater, AFailedCheckKeepsWhatWasAnnouncedAndSaysWhy) {
  VT_REQUIRE_LOCAL_ORIGIN();
  UpdateRig rig;
  rig.serve({{"/downloads/windows/stable.json", rig.manifest("1.0.12", "1.0.12")}});
  ASSERT_EQ(call_json(rig, "POST", "/__desktop/update/check")["state"], "available");
  // Nothing listens at this address, so the next check fails to connect while the earlier
  // announcement is still held.
  rig.config().origin = test::closed_origin();
  auto failed = call_json(rig, "POST", "/__desktop/update/check");
  EXPECT_EQ(failed["state"], "error");
  EXPECT_TRUE(failed["error"].get<std::string>().starts_with("Couldn't check for updates: ")) << failed["error"];
  EXPECT_EQ(failed["available"]["version"], "1.0.12");
  rig.app.state->net.set_online(false, "test");
  // The address is still the closed one. Being offline changes the wording of the failure, not
  // whether the check is tried.
  EXPECT_EQ(call_json(rig, "POST", "/__desktop/update/check")["error"], std::string(kCheckOffline));
  // Plain http elsewhere than this machine is refused before anything is sent.
  rig.config().origin = "http://example.com";
  // Back online, so that the error is the refusal of the address and not the offline text.
  rig.app.state->net.set_online(true, "test");
  EXPECT_EQ(call_json(rig, "POST", "/__desktop/update/check")["error"],
            "Couldn't check for updates: The updater only accepts https addresses: "
            "http://example.com/downloads/windows/stable.json");
  // The download still starts from "error".
  rig.config().origin = rig.store.origin();
  // An announced update is enough to start from: the failed checks left "error" as the state but
  // kept 1.0.12 available.
  EXPECT_EQ(call_json(rig, "POST", "/__desktop/update/download")["state"], "downloading");
  EXPECT_EQ(rig.wait_past("downloading"), "ready");
}

TEST(Updater, DownloadShowsItsProgressAtMostEvery250ms) {
  VT_REQUIRE_LOCAL_ORIGIN();
  // One run sends a content length and the other sends chunks without one, in which case total has
  // to stay null to the end.
  for (bool length : {true, false}) {
    UpdateRig rig;
    // Set before the manifest is built, because the announced signature has to fit these bytes. 1
    // << 20 is 1,048,576 bytes.
    rig.package = std::string(1 << 20, 'x');
    std::string manifest = rig.manifest("1.0.12", "1.0.12");
    rig.store.on([&](const httplib::Request& req, httplib::Response& res) {
      if (req.path != "/pkg") return res.set_content(manifest, "application/json");
      if (length) return res.set_content(rig.package, "application/octet-stream");
      res.set_chunked_content_provider("application/octet-stream", [&](size_t, httplib::DataSink& out) {
        // 1,048,576 / 65,536 is 16 full writes with nothing left over. The package size must stay
        // a multiple of the step, as each write takes a whole one.
        for (size_t at = 0; at < rig.package.size(); at += 65536) out.write(rig.package.data() + at, 65536);
        out.done();
        return true;
      });
    });
    // Each reading of the clock moves it on by 100 ms.
    auto ticks = std::make_shared<std::atomic<int64_t>>(0);
    auto start = std::chrono::steady_clock::now();
    // Time stands still between readings: the first gives start, the second start + 100 ms, the
    // third start + 200 ms. The test therefore does not depend on the machine's speed.
    rig.config().monotonic = [=] { return start + std::chrono::milliseconds(100 * ticks->fetch_add(1)); };
    // Stamps a message without moving the clock. After a reading of 300 ms the counter is at 4 and
    // the stamp is 400, a constant lead that cancels out in the differences below.
    rig.shell.main->stamp = [=] { return ticks->load() * 100; };

    EXPECT_EQ(call_json(rig, "POST", "/__desktop/update/download", "", 409)["error"], std::string(kNoUpdateToDownload));
    call_json(rig, "POST", "/__desktop/update/check");
    auto first = call_json(rig, "POST", "/__desktop/update/download");
    EXPECT_EQ(first["state"], "downloading");
    // The answer goes out before the store has told a length, so total is null here in both runs.
    EXPECT_EQ(first["progress"], (json{{"received", 0}, {"total", nullptr}}));
    ASSERT_EQ(rig.wait_past("downloading"), "ready") << rig.status().dump();

    auto posted = test::update_messages(*rig.shell.main);
    auto stamps = rig.shell.main->stamps();
    size_t begin = 0;
    while (begin < posted.size() && posted[begin]["state"] != "downloading") ++begin;
    ASSERT_LT(begin, posted.size());
    EXPECT_EQ(posted[begin]["progress"], (json{{"received", 0}, {"total", nullptr}}));
    EXPECT_EQ(posted.back()["state"], "ready");
    EXPECT_EQ(posted.back()["installOnExit"], true);
    const json total = length ? json(rig.package.size()) : json(nullptr);
    EXPECT_EQ(posted.back()["progress"], (json{{"received", rig.package.size()}, {"total", total}}));
    // At least 64 pieces of 16 KiB at most, 100 ms apart: several progress posts, each more than 250 ms after the last.
    size_t progress = 0;
    // Covers what lies between the first "downloading" message and the final "ready". Stamps are
    // matched to messages by index, so the two lists must line up one to one.
    for (size_t i = begin + 1; i + 1 < posted.size(); ++i) {
      ++progress;
      EXPECT_EQ(posted[i]["state"], "downloading");
      EXPECT_EQ(posted[i]["progress"]["total"], total);
      EXPECT_GT(posted[i]["progress"]["received"].get<uint64_t>(), posted[i - 1]["progress"]["received"].get<uint64_t>());
      // Readings are 100 ms apart, so the smallest gap that passes is 300 ms.
      EXPECT_GT(stamps[i] - stamps[i - 1], 250) << i;
    }
    // If each of the 64 pieces reads the clock once, a post about every third piece gives some 21,
    // so 10 leaves room.
    EXPECT_GE(progress, 10u);
    EXPECT_TRUE(rig.staged());

    // Once ready, neither a download nor a check starts; the status is answered.
    size_t requests = rig.store.seen().size();
    // Asking again is answered with the status, not refused, and the request count below proves
    // that nothing was sent.
    EXPECT_EQ(call_json(rig, "POST", "/__desktop/update/download")["state"], "ready");
    EXPECT_EQ(call_json(rig, "POST", "/__desktop/update/check")["state"], "ready");
    EXPECT_EQ(rig.store.seen().size(), requests);
    auto seen = rig.store.seen();
    EXPECT_EQ(seen.back().path, "/pkg");
    EXPECT_EQ(seen.back().header("Accept"), "application/octet-stream");
    EXPECT_EQ(seen.back().header("X-Vantz-Client"), "desktop/1.0.11");
  }
}

TEST(Updater, RefusedDownloadsStageNothing) {
  VT_REQUIRE_LOCAL_ORIGIN();
  signing::SigningKey other = signing::make_signing_key();
  using Manifest = std::function<std::string(UpdateRig&)>;
  // Wraps a signature maker into a manifest maker: it builds a good manifest and swaps in the
  // signature. It takes a function rather than a string because the key and package belong to a
  // rig that the loop creates later.
  auto with_signature = [](std::function<std::string(UpdateRig&)> sig) {
    return [sig](UpdateRig& rig) {
      json m = json::parse(rig.manifest("1.0.12", "1.0.12"));
      m["platforms"]["linux-x86_64"]["signature"] = sig(rig);
      return m.dump();
    };
  };
  struct Row {
    const char* name;
    Manifest manifest;
    std::string error;
  };
  const Row rows[] = {
      {"no package", [](UpdateRig& rig) { return rig.manifest("1.0.12", "1.0.12", "/missing"); },
       "The update didn't download: Download request failed with status: 404 Not Found"},
      {"another key",
       with_signature([&](UpdateRig& rig) { return signing::signature_setting(other, rig.package, "version:1.0.12"); }),
       std::string(kUpdateNotSigned)},
      {"a damaged signature",
       with_signature([](UpdateRig& rig) { return "AAAA" + signing::signature_setting(rig.key, rig.package, "v"); }),
       std::string(kUpdateNotSigned)},
      {"signed for 1.0.13", [](UpdateRig& rig) { return rig.manifest("1.0.12", "1.0.13"); },
       std::string(kUpdateWrongVersion)},
      {"signed for no version",
       with_signature([](UpdateRig& rig) { return signing::signature_setting(rig.key, rig.package, "timestamp:1"); }),
       std::string(kUpdateWrongVersion)},
  };
  for (const Row& r : rows) {
    UpdateRig rig;
    rig.serve({{"/downloads/windows/stable.json", r.manifest(rig)}});
    call_json(rig, "POST", "/__desktop/update/check");
    call_json(rig, "POST", "/__desktop/update/download");
    // The download runs in the background, so its error can be read only after the state has moved
    // on.
    EXPECT_EQ(rig.wait_past("downloading"), "error") << r.name;
    auto st = rig.status();
    EXPECT_EQ(st["error"], r.error) << r.name;
    // A refused package does not withdraw the announcement, so the version is still shown beside
    // the error.
    EXPECT_EQ(st["available"]["version"], "1.0.12") << r.name;
    EXPECT_FALSE(rig.staged()) << r.name;
    EXPECT_EQ(test::update_messages(*rig.shell.main).back()["state"], "error");
    EXPECT_EQ(call_json(rig, "POST", "/__desktop/update/restart", "", 409)["error"], std::string(kDownloadFirst));
  }
}

TEST(Updater, AChannelChangeDuringADownloadDropsIt) {
  VT_REQUIRE_LOCAL_ORIGIN();
  UpdateRig rig;
  rig.app.runtime = nullptr;  // the download runs on the thread that starts it, so its end is known
  std::mutex mu;
  std::condition_variable cv;
  // Holds the store in the middle of the package until the test sets it, under mu.
  bool go_on = false;
  std::string manifest = rig.manifest("1.0.12-beta.1", "1.0.12-beta.1");
  rig.store.on([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path != "/pkg") return res.set_content(manifest, "application/json");
    res.set_chunked_content_provider("application/octet-stream", [&](size_t, httplib::DataSink& out) {
      out.write(rig.package.data(), 4096);
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return go_on; });
      // The package must be longer than 4096 bytes, or this unsigned subtraction would wrap
      // around.
      out.write(rig.package.data() + 4096, rig.package.size() - 4096);
      out.done();
      return true;
    });
  });
  call_json(rig, "POST", "/__desktop/update/settings", R"({"channel":"beta"})");
  ASSERT_EQ(call_json(rig, "POST", "/__desktop/update/check")["state"], "available");
  // Without a runtime this call returns only when the download ends, so it needs a thread of its
  // own.
  std::thread download([&] { (void)start_update_download(rig.app); });
  auto until = std::chrono::steady_clock::now() + 30s;
  // Some bytes must have arrived before the channel changes, otherwise the change could come
  // before the transfer. The time limit keeps a stalled download from hanging the loop.
  while (rig.status()["progress"]["received"] == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  // Stable refuses 1.0.12-beta.1, and the store is still holding the rest of the package, so this
  // change lands during the download.
  auto changed = call_json(rig, "POST", "/__desktop/update/settings", R"({"channel":"stable"})");
  {
    std::lock_guard lock(mu);
    go_on = true;
  }
  cv.notify_all();
  // Joined before the status is read, so the checks below would catch a late "ready" or "error"
  // written by the finished download.
  download.join();
  EXPECT_EQ(changed["state"], "idle");
  auto st = rig.status();
  EXPECT_EQ(st["state"], "idle");
  EXPECT_TRUE(st["available"].is_null());
  EXPECT_FALSE(rig.staged());
  EXPECT_EQ(test::update_messages(*rig.shell.main).back()["state"], "idle");
}

TEST(Updater, ChannelChangesVoidOnlyWhatTheNewChannelRefuses) {
  VT_REQUIRE_LOCAL_ORIGIN();
  UpdateRig rig;
  rig.serve({{"/downloads/windows/stable.json", rig.manifest("1.0.12", "1.0.12")},
             {"/downloads/windows/beta.json", rig.manifest("1.0.12-beta.1", "1.0.12-beta.1")}});
  call_json(rig, "POST", "/__desktop/update/check");
  EXPECT_EQ(call_json(rig, "POST", "/__desktop/update/settings", R"({"channel":"beta"})")["available"]["version"],
            "1.0.12");
  call_json(rig, "POST", "/__desktop/update/settings", R"({"channel":"stable"})");
  EXPECT_EQ(rig.state(), "available") << "a plain release counts on both";
  call_json(rig, "POST", "/__desktop/update/settings", R"({"channel":"beta"})");
  {
    // Puts a pre-release in place of the announced one, with a restart pending, so that a single
    // change to stable has both to clear. The channel is beta by now, since only a move to stable
    // voids it.
    std::lock_guard lock(rig.updater().status.mu);
    rig.updater().status.value.available->version = "1.0.12-beta.1";
    rig.updater().status.value.restart = true;
  }
  auto voided = call_json(rig, "POST", "/__desktop/update/settings", R"({"channel":"stable"})");
  EXPECT_EQ(voided["state"], "idle");
  EXPECT_TRUE(voided["available"].is_null());
  EXPECT_EQ(voided["restart"], false);
  EXPECT_GT(voided["lastCheck"], 0) << "the last check's time stays";
}

TEST(Updater, RestartRefusesWhilePlayingOrRecordingAndUntilReady) {
  UpdateRig rig;
  AppState& state = *rig.app.state;
  const std::string busy(kRestartBusy);
  auto restart = [&](int status) { return call_json(rig, "POST", "/__desktop/update/restart", "", status); };
  // Either value alone is enough to refuse. Nothing is downloaded yet and the answer is still the
  // busy one, so that test comes before the one for a ready package.
  state.playback.set({false, 1});
  EXPECT_EQ(restart(409)["error"], busy);
  state.playback.set({true, 0});
  EXPECT_EQ(restart(409)["error"], busy);
  state.playback.set({false, 0});
  EXPECT_EQ(restart(409)["error"], std::string(kDownloadFirst));

  // A paused recorder.
  test::TestFolder home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  state.audio = test::engine_with_master(rig.dir.path());
  auto disk = std::make_shared<os::FakeDisk>();
  // 10 GiB free on a fake disk, so the recording does not depend on the space the machine really
  // has.
  disk->set_free_bytes(uint64_t(10) << 30);
  // The recorder works on the same audio engine as the app, which is how the restart route can
  // find it busy.
  RecRouteContext rec{std::make_shared<RecordingSettings>(rig.dir.path()), state.audio, nullptr, {}, disk};
  auto rec_call = [&](const std::string& path, const std::string& body) {
    ProtocolRequest r;
    r.method = "POST";
    r.uri = "vantztolve://localhost" + path;
    r.body = body;
    return handle_rec_request(rec, r);
  };
  ASSERT_EQ(rec_call("/__desktop/rec/start", R"({"name":"Set"})").status, 200);
  ASSERT_EQ(rec_call("/__desktop/rec/pause", R"({"paused":true})").status, 200);
  {
    // Marks the update ready without a download, which leaves the paused recording as the one
    // reason to refuse.
    std::lock_guard lock(state.updater.status.mu);
    state.updater.status.value.state = "ready";
  }
  EXPECT_EQ(restart(409)["error"], busy);
  EXPECT_EQ(rig.status()["restart"], false);
  (void)rec_call("/__desktop/rec/stop", "{}");

  EXPECT_EQ(restart(200), (json{{"ok", true}}));
  auto st = rig.status();
  EXPECT_EQ(st["restart"], true);
  EXPECT_EQ(st["installOnExit"], true);
  // Counts the whole test: the accepted restart closed the window once, and the refusals before it
  // did not.
  EXPECT_EQ(rig.shell.main->closes(), 1);
  EXPECT_EQ(test::update_messages(*rig.shell.main).back()["restart"], true);
}

// Timers on a clock the test moves; each runs when its time comes.
struct VirtualTimer {
  std::mutex mu;
  std::chrono::milliseconds now{0};
  // Keyed by due time, so the earliest task is first; a multimap allows several at the same
  // moment.
  std::multimap<std::chrono::milliseconds, std::function<void()>> due;
  UpdateTimer timer() {
    // The delay counts from the virtual time at the call. The function keeps a pointer to this
    // object, which must outlive whatever holds the timer.
    return [this](std::chrono::milliseconds delay, std::function<void()> task) {
      std::lock_guard lock(mu);
      due.emplace(now + delay, std::move(task));
    };
  }
  // Runs tasks in order of time, including one due exactly at t and those that tasks add on the
  // way. The clock first moves to each task's own time: a task run at 20,000 ms that asks for
  // 7,200,000 more falls due at 7,220,000, however far t lies ahead.
  void advance_to(std::chrono::milliseconds t) {
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(mu);
        if (due.empty() || due.begin()->first > t) break;
        now = due.begin()->first;
        task = std::move(due.begin()->second);
        due.erase(due.begin());
      }
      // Run with the lock released, because a task that schedules the next one takes the same
      // mutex and would otherwise deadlock.
      task();
    }
    std::lock_guard lock(mu);
    now = t;
  }
};

TEST(Updater, AutomaticPassesComeAt20sThenEveryTwoHours) {
  VT_REQUIRE_LOCAL_ORIGIN();
  struct Row {
    const char* name;
    bool auto_check, online;
    size_t checks_at_20s;
  };
  const Row rows[] = {{"on and online", true, true, 1}, {"off", false, true, 0}, {"offline", true, false, 0}};
  for (const Row& r : rows) {
    UpdateRig rig;
    rig.app.runtime = nullptr;  // the download runs inside the pass
    rig.serve({{"/downloads/windows/stable.json", rig.manifest("1.0.12", "1.0.12")}});
    save_update_prefs(rig.updater(), {"stable", r.auto_check});
    rig.app.state->net.set_online(r.online, "test");
    VirtualTimer clock;
    spawn_update_check_task(rig.app, clock.timer());
    auto manifests = [&] { return rig.store.count("/downloads/windows/stable.json"); };
    // One millisecond short of the first pass, which fixes its start from both sides.
    clock.advance_to(19'999ms);
    EXPECT_EQ(manifests(), 0u) << r.name;
    clock.advance_to(20'000ms);
    EXPECT_EQ(manifests(), r.checks_at_20s) << r.name;
    if (r.checks_at_20s) {
      EXPECT_EQ(rig.state(), "ready") << "the pass downloads what it found";
      EXPECT_EQ(rig.store.count("/pkg"), 1u);
    } else {
      // A skipped pass does not count as a check, so the time stays unset.
      EXPECT_EQ(rig.status()["lastCheck"], 0) << r.name;
    }
    // The next pass two hours after this one ended; a skipped pass is not made up.
    save_update_prefs(rig.updater(), {"stable", true});
    rig.app.state->net.set_online(true, "test");
    {
      std::lock_guard lock(rig.updater().status.mu);
      // A ready update would keep the next pass from checking, so the first row has to go back to
      // "idle".
      rig.updater().status.value.state = "idle";
    }
    clock.advance_to(7'219'999ms);
    // The two skipped rows have been on and online since 20 s, yet no check has come early.
    EXPECT_EQ(manifests(), r.checks_at_20s) << r.name;
    // 20,000 ms plus two hours, 7,200,000 ms, is 7,220,000 ms; the first pass itself takes no
    // virtual time.
    clock.advance_to(7'220'000ms);
    EXPECT_EQ(manifests(), r.checks_at_20s + 1) << r.name;
  }
}

TEST(Updater, TheLocalStandInAnnouncesItsSignedReleases) {
  VT_REQUIRE_LOCAL_ORIGIN();
  // The services outlive the rigs, whose pooled connections would hold their stop.
  webservice::Options options;
  options.update_key = signing::make_signing_key();
  webservice::WebService service(options);
  ASSERT_TRUE(service.start());
  webservice::WebService keyless(webservice::Options{});
  ASSERT_TRUE(keyless.start());
  {
    UpdateRig rig;
    // The service signs with this key, so the rig must hold its public half for the download to
    // reach "ready".
    rig.config().public_key = signing::public_key_setting(*options.update_key);
    rig.config().origin = service.origin();
    // The service's one newer release here is a pre-release, which the default stable channel does
    // not announce.
    EXPECT_EQ(call_json(rig, "POST", "/__desktop/update/check")["state"], "upToDate");
    call_json(rig, "POST", "/__desktop/update/settings", R"({"channel":"beta"})");
    auto found = call_json(rig, "POST", "/__desktop/update/check");
    ASSERT_EQ(found["state"], "available") << found.dump();
    EXPECT_EQ(found["available"]["version"], "1.0.12-beta.1");
    EXPECT_EQ(found["available"]["date"], 1738398600);
    call_json(rig, "POST", "/__desktop/update/download");
    EXPECT_EQ(rig.wait_past("downloading"), "ready") << rig.status().dump();
  }
  // Without a key it has no releases.
  UpdateRig rig;
  rig.config().origin = keyless.origin();
  call_json(rig, "POST", "/__desktop/update/settings", R"({"channel":"beta"})");
  // On beta, where the service with a key had a release to offer, this one leaves the check at
  // "upToDate" rather than in an error.
  EXPECT_EQ(call_json(rig, "POST", "/__desktop/update/check")["state"], "upToDate");
}

}  // namespace
}  // namespace vt::app
