/*
 * Drives the desktop API by handing requests straight to its handler, with no window or network,
 * and checks status, headers and JSON. RouteRig gives a test its own folder, an app state built on
 * it with an in-memory credential store, and a link opener that records addresses. Requests go
 * through the rig, after which tests look at the answer, the state behind it or the file on disk.
 * The opener, notification presenter and program exit are process-wide hooks, so whoever sets one
 * clears it again. Two tests call the body and query readers directly.
 */
#include <gtest/gtest.h>

#include <vector>

#include "app/desktop/close_flow.h"
#include "app/bridge/dropped_paths.h"
#include "app/desktop/event_relay.h"
#include "app/desktop/links.h"
#include "app/protocol/answers.h"
#include "app/protocol/desktop/desktop_records.h"
#include "app/protocol/route_families.h"
#include "app/state.h"
#include "os/credentials.h"
#include "test_folder.h"

namespace vt::app {
namespace {

using J = nlohmann::json;

// App state and link opener for one test. The opener captures this rig by address, so a rig must
// stay where it was built, and its destructor takes the opener away before the members it writes
// to are gone.
struct RouteRig {
  test::TestFolder dir;
  AppHandle app;
  std::vector<std::string> opened;
  // When false, the opener still records the address but reports an error, which lets a test tell
  // "was asked to open" from "did open".
  bool opener_works = true;

  RouteRig() {
    auto built = AppState::create(dir.path(), std::make_unique<os::MemoryCredentialStore>());
    // A failed build is only recorded here, since a constructor cannot stop the test; app.state
    // then stays unset.
    EXPECT_TRUE(built.ok()) << built.error_text();
    if (built) app.state = std::shared_ptr<AppState>(std::move(*built));
    set_link_opener([this](const std::string& url) -> Status {
      opened.push_back(url);
      if (!opener_works) return Error{"no handler"};
      return {};
    });
  }
  ~RouteRig() { set_link_opener({}); }

  ProtocolResponse call(const std::string& method, const std::string& path, std::string body = "") {
    ProtocolRequest r;
    r.method = method;
    r.uri = "vantztolve://localhost" + path;
    r.body = std::move(body);
    return handle_desktop_api(app, std::move(r));
  }
  // Checks the expected status and the two headers on success and error answers alike, then parses
  // without exceptions: a body that is not JSON comes back as a discarded value, so the caller's
  // comparison fails instead of the test throwing.
  J json(const std::string& method, const std::string& path, std::string body = "", int status = 200) {
    auto a = call(method, path, std::move(body));
    EXPECT_EQ(a.status, status) << method << " " << path;
    EXPECT_EQ(*a.headers.first("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(*a.headers.first("Cache-Control"), "no-store");
    return J::parse(a.body, nullptr, false);
  }
};

TEST(DesktopRoutes, UnknownMethodsAndPaths) {
  RouteRig rig;
  // Matching is exact: a trailing slash, another letter case or a known path with the wrong method
  // all get the same 404. The path is not percent-decoded either, so "%69nfo" is not "info".
  const std::pair<const char*, const char*> unknown[] = {
      {"GET", "/__desktop/prefs/"},     {"PUT", "/__desktop/prefs"},      {"GET", "/__desktop/close"},
      {"POST", "/__desktop/info"},      {"GET", "/__desktop/%69nfo"},     {"DELETE", "/__desktop/session"},
      {"POST", "/__desktop/libwin/x"},  {"GET", "/__desktop/libwin/show"}, {"GET", "/__desktop/auth/start"},
      {"POST", "/__desktop/nothing"},   {"GET", "/__desktop/INFO"},
  };
  for (auto [method, path] : unknown)
    EXPECT_EQ(rig.json(method, path, "", 404), (J{{"error", "unknown desktop endpoint"}})) << method << " " << path;
}

TEST(DesktopRoutes, InfoAndSessionAndPower) {
  RouteRig rig;
  ::unsetenv("VANTZ_SPIKE");
  auto info = rig.json("GET", "/__desktop/info");
  EXPECT_EQ(info["app"], "Vantz Tolve DJ");
  EXPECT_EQ(info["deviceId"], rig.app.state->account.device_id);
  EXPECT_EQ(info["version"], "1.0.11");
  EXPECT_EQ(info["spike"], false);
  EXPECT_TRUE(info["site"].is_string());
  ::setenv("VANTZ_SPIKE", "1", 1);
  // The variable is read on each request, not once at start, and only exactly "1" turns it on: "1
  // " with a trailing space counts as off.
  EXPECT_EQ(rig.json("GET", "/__desktop/info")["spike"], true);
  ::setenv("VANTZ_SPIKE", "1 ", 1);
  EXPECT_EQ(rig.json("GET", "/__desktop/info")["spike"], false);
  ::unsetenv("VANTZ_SPIKE");

  // Comparing the dumped text also pins the types and the nulls. The keys come out in alphabetical
  // order because nlohmann's default object is sorted.
  EXPECT_EQ(rig.json("GET", "/__desktop/session").dump(),
            R"({"answer":null,"crashed":false,"lastStarted":null,"lastVersion":null})");
  EXPECT_EQ(rig.json("POST", "/__desktop/session/answer", R"({"restore":true})")["answer"], true);
  EXPECT_EQ(rig.json("POST", "/__desktop/session/answer", R"({"restore":false})")["answer"], false);
  // A value that is not a boolean does not keep the earlier answer: the false from the line before
  // turns into null.
  EXPECT_TRUE(rig.json("POST", "/__desktop/session/answer", R"({"restore":"yes"})")["answer"].is_null());

  auto& previous = rig.app.state->session.previous;
  // A previous run whose marker was never set to closed is what makes "crashed" true; with no
  // marker at all, as above, it is false.
  previous = Marker{4242, 1700000000000, false, "1.0.10"};
  rig.json("POST", "/__desktop/session/answer", R"({"restore":true})");
  EXPECT_EQ(rig.json("GET", "/__desktop/session").dump(),
            R"({"answer":true,"crashed":true,"lastStarted":1700000000000,"lastVersion":"1.0.10"})");
  // The marker's time is unsigned: one past the signed range is told as it is.
  previous->started_ms = 18446744073709551615ull;
  EXPECT_EQ(rig.json("GET", "/__desktop/session")["lastStarted"].dump(), "18446744073709551615");
  EXPECT_TRUE(rig.json("GET", "/__desktop/power").is_object());
}

TEST(DesktopRoutes, PreferencesKeepWhatIsNotABoolean) {
  RouteRig rig;
  auto file = rig.dir / "desktop.json";
  EXPECT_EQ(rig.json("GET", "/__desktop/prefs"), (J{{"keepAwake", true}, {"notifications", true}}));
  EXPECT_EQ(rig.json("POST", "/__desktop/prefs", R"({"keepAwake":false})"),
            (J{{"keepAwake", false}, {"notifications", true}}));
  // The file is indented by two spaces and has no newline at its end: 2 + 22 + 24 + 1 = 49 bytes.
  EXPECT_EQ(rig.dir.read("desktop.json"), "{\n  \"keepAwake\": false,\n  \"notifications\": true\n}");
  EXPECT_EQ(rig.dir.read("desktop.json").size(), 49u);
  // Fields are taken one by one: the string is passed over and keepAwake stays false from the
  // earlier call, while the valid notifications value beside it is still applied.
  EXPECT_EQ(rig.json("POST", "/__desktop/prefs", R"({"keepAwake":"yes","notifications":false})"),
            (J{{"keepAwake", false}, {"notifications", false}}));
  // With the file gone, the answer below still shows both values as false, so they come from
  // memory and not from a fresh read or the defaults.
  std::filesystem::remove(file);
  EXPECT_EQ(rig.json("POST", "/__desktop/prefs", ""), (J{{"keepAwake", false}, {"notifications", false}}));
  EXPECT_TRUE(std::filesystem::exists(file)) << "an empty body still writes the file";
  EXPECT_EQ(rig.json("POST", "/__desktop/prefs", "not json"), (J{{"keepAwake", false}, {"notifications", false}}));
}

TEST(DesktopRoutes, PlaybackMarksPowerAndRefusesBadSnapshots) {
  RouteRig rig;
  auto& state = *rig.app.state;
  // Power counts as active when a deck plays or a recording runs. The three snapshots show decks
  // alone, neither, and recording alone.
  EXPECT_EQ(rig.json("POST", "/__desktop/playback", R"({"recording":false,"decksPlaying":2})"), (J{{"ok", true}}));
  EXPECT_TRUE(state.power.active.load());
  EXPECT_EQ(state.playback.get().decks_playing, 2u);
  rig.json("POST", "/__desktop/playback", R"({"recording":false,"decksPlaying":0})");
  EXPECT_FALSE(state.power.active.load());
  rig.json("POST", "/__desktop/playback", R"({"recording":true,"decksPlaying":0})");
  EXPECT_TRUE(state.power.active.load());
  EXPECT_EQ(rig.json("POST", "/__desktop/playback", R"({"recording":true})", 400), (J{{"error", "bad snapshot"}}));
  EXPECT_TRUE(state.playback.get().recording) << "a refused body changes nothing";
}

// Here the reader is stricter than for preferences: both fields must be present, once, with the
// right type, or the whole body is refused. Unknown keys and surrounding whitespace are fine. The
// count must fit 32 bits, so 4294967295 passes and 4294967296 does not, and 1.0 is refused
// although its value is whole.
TEST(DesktopRoutes, PlaybackSnapshotReader) {
  const std::pair<const char*, std::optional<uint32_t>> cases[] = {
      {R"({"recording":false,"decksPlaying":2,"x":[1]})", 2u},
      {" \t\r\n{\"recording\":false,\"decksPlaying\":4294967295} ", 4294967295u},
      {R"({"recording":true})", std::nullopt},
      {R"({"recording":0,"decksPlaying":1})", std::nullopt},
      {R"({"recording":false,"decksPlaying":"1"})", std::nullopt},
      {R"({"recording":false,"decksPlaying":1.0})", std::nullopt},
      {R"({"recording":false,"decksPlaying":-1})", std::nullopt},
      {R"({"recording":false,"decksPlaying":4294967296})", std::nullopt},
      {R"({"recording":false,"decksPlaying":null})", std::nullopt},
      {R"({"recording":false,"decksPlaying":1,"decksPlaying":2})", std::nullopt},
      {R"({"recording":false,"decksPlaying":1} x)", std::nullopt},
      {R"([false,1])", std::nullopt},
      {R"({"recording":false,)", std::nullopt},
  };
  for (auto [body, decks] : cases) {
    auto s = playback_snapshot_from_body(body);
    EXPECT_EQ(s.has_value(), decks.has_value()) << body;
    // Both sides are checked before reading, so a mismatch is reported above without touching an
    // empty optional.
    if (s && decks) {
      EXPECT_EQ(s->decks_playing, *decks) << body;
    }
  }
}

TEST(DesktopRoutes, OpenExternalOnlyHttps) {
  RouteRig rig;
  for (const char* body : {R"({"url":"HTTPS://example.com"})", R"({"url":"http://example.com"})", R"({})", "junk",
                           R"({"url":"https:/x"})", R"({"url":7})"})
    EXPECT_EQ(rig.json("POST", "/__desktop/open-external", body, 400), (J{{"error", "only https links"}})) << body;
  EXPECT_TRUE(rig.opened.empty());
  // The address holds a closing bracket followed by a quote, which would end a plain raw string,
  // hence the j delimiter. Space, semicolon and dollar sign must reach the opener unchanged.
  EXPECT_EQ(rig.json("POST", "/__desktop/open-external", R"j({"url":"https://example.com/a b;$(rm)"})j"),
            (J{{"ok", true}, {"opened", true}}));
  EXPECT_EQ(rig.opened, std::vector<std::string>{"https://example.com/a b;$(rm)"});
  // A failing opener is not a failed request: the status stays 200 and only "opened" tells the
  // page.
  rig.opener_works = false;
  EXPECT_EQ(rig.json("POST", "/__desktop/open-external", R"({"url":"https://example.com"})"),
            (J{{"ok", true}, {"opened", false}}));
}

TEST(DesktopRoutes, ReopenBeforeAnyStartOpensNothing) {
  RouteRig rig;
  EXPECT_EQ(rig.json("POST", "/__desktop/auth/reopen"), (J{{"ok", true}, {"opened", false}}));
  EXPECT_TRUE(rig.opened.empty());
  // Reopen works from the address kept in the sign-in state. While that is empty nothing is
  // opened, yet the answer is still ok.
  rig.app.state->account.sign_in.approve_url = "https://site.example/approve";
  EXPECT_EQ(rig.json("POST", "/__desktop/auth/reopen"), (J{{"ok", true}, {"opened", true}}));
  EXPECT_TRUE(rig.app.state->account.sign_in.browser_opened);
  EXPECT_EQ(rig.json("POST", "/__desktop/auth/cancel"), (J{{"ok", true}}));
}

TEST(DesktopRoutes, NotifyTestShowsWhateverThePreference) {
  RouteRig rig;
  rig.json("POST", "/__desktop/prefs", R"({"notifications":false})");
  std::vector<std::string> bodies;
  set_notification_presenter([&](const std::string& title, const std::string& body) {
    bodies.push_back(title + "|" + body);
    return true;
  });
  // The count belongs to the process, not to the rig, so the test compares with a reading taken
  // just before.
  uint64_t before = notifications_shown();
  auto answer = rig.json("POST", "/__desktop/notify/test");
  // Cleared before any assertion, because the presenter refers to the local vector and a failing
  // ASSERT leaves the test at once.
  set_notification_presenter({});
  EXPECT_EQ(answer, (J{{"notified", before + 1}, {"shown", true}}));
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0],
            "Vantz Tolve DJ|Notifications are on. You'll see these when something happens while the app is in the "
            "background.");
}

TEST(DesktopRoutes, CloseDecisionsAnswerOkAndClearTheQuestion) {
  RouteRig rig;
  int exits = 0;
  // Replaces the real exit, which would otherwise end the test program on the quit decision below.
  set_program_exit([&] { ++exits; });
  for (const char* body : {R"({"decision":"stay"})", "", "not json", R"({"decision":"QUIT"})"}) {
    // The question is put up again for each body, so each one has to clear it by itself, even an
    // empty or unreadable one. "QUIT" in capitals is not a quit, as the exit count of 0 shows.
    close_state().asked = std::chrono::steady_clock::now();
    EXPECT_EQ(rig.json("POST", "/__desktop/close", body), (J{{"ok", true}})) << body;
    EXPECT_FALSE(close_state().asked.has_value());
  }
  EXPECT_EQ(exits, 0);
  EXPECT_EQ(rig.json("POST", "/__desktop/close", R"({"decision":"quit"})"), (J{{"ok", true}}));
  EXPECT_EQ(exits, 1);
  set_program_exit({});
}

TEST(DesktopRoutes, DroppedPathsAreGivenOutOnce) {
  RouteRig rig;
  store_dropped_paths(*rig.app.state->dropped_paths, "r1", {{"/m/a.mp3", false}, {"/m/Set", true}});
  // In this JSON the inner lists of string-first pairs become objects, and the list holding the
  // two objects becomes an array.
  EXPECT_EQ(rig.json("GET", "/__desktop/paths/r1"),
            (J{{"paths", {{{"isDir", false}, {"path", "/m/a.mp3"}}, {{"isDir", true}, {"path", "/m/Set"}}}}}));
  // The path prefix starts with a slash, so after one removal the id is "__desktop/paths/r1",
  // under which nothing was stored.
  EXPECT_EQ(rig.json("GET", "/__desktop/paths/__desktop/paths/r1", "", 404), (J{{"error", "no paths for that request"}}));
}

TEST(DesktopRecords, QueryAndBodyReaders) {
  // Digits with an optional plus sign and leading zeros are accepted; spaces, a minus sign or an
  // exponent are not. The largest 64-bit value passes, one more is refused rather than wrapped.
  const std::pair<std::optional<std::string>, std::optional<uint64_t>> numbers[] = {
      {"+5", 5},           {"007", 7},           {"", std::nullopt},  {std::nullopt, std::nullopt},
      {"-1", std::nullopt}, {"5 ", std::nullopt}, {"+", std::nullopt}, {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},    {"1e3", std::nullopt},
  };
  for (const auto& [text, value] : numbers) EXPECT_EQ(parse_u64_param(text), value) << text.value_or("<none>");
  // Only the first question mark splits, and an empty query differs from none at all.
  EXPECT_EQ(uri_query("vantztolve://localhost/x?a=1?b"), "a=1?b");
  EXPECT_EQ(uri_query("vantztolve://localhost/x?"), "");
  EXPECT_EQ(uri_query("vantztolve://localhost/x"), std::nullopt);
  // The prefix is removed as often as it repeats: what is left after the first removal here starts
  // with "/__desktop/paths/" again, so "abc" remains. In the next line the remainder lacks the
  // leading slash and is kept.
  EXPECT_EQ(paths_request_id("/__desktop/paths//__desktop/paths/abc"), "abc");
  EXPECT_EQ(paths_request_id("/__desktop/paths/__desktop/paths/abc"), "__desktop/paths/abc");

  std::string long_msg;
  // Builds 400 characters in 600 bytes, alternating two-byte and one-byte ones, so that a cut
  // counted in bytes would give another size than one counted in characters.
  for (int i = 0; i < 400; ++i) long_msg += i % 2 ? "a" : "\xc3\xa9";
  auto msg = message_from_body(J{{"msg", long_msg}});
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->size(), 450u);  // 300 characters, half of them two bytes
  EXPECT_EQ(message_from_body(J{{"msg", 5}}), std::nullopt);
  EXPECT_EQ(undocked_from_body(J{{"undocked", true}}), true);
  EXPECT_EQ(undocked_from_body(J{{"undocked", 1}}), std::nullopt);
  EXPECT_EQ(url_from_body(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace vt::app
