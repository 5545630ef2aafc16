/*
 * Checks the text handling around a web view by direct calls, with no window involved. It covers
 * the envelope a page sends in, the script that carries JSON back, the pairing of dropped names
 * with paths, and the reading of browser switches. The first and third run through tables of
 * cases, the others use a single worked input.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "os/shell.h"
#include "os/webview.h"

using namespace vt::os;

// The "m" member must be a string that itself holds JSON; an object there fails. Text inside it is
// unwrapped once more when it holds an object, while "[1]" stays a string. Empty or non-string
// file entries become empty names, so the later ones keep their positions.
TEST(PageEnvelope, ReadsWhatTheBridgeScriptSends) {
  struct Case {
    const char* text;
    bool ok;
    const char* json;
    bool with_objects;
    std::vector<std::string> names;
  } cases[] = {
      {R"({"m":"{\"vantzDeck\":{\"d\":0}}"})", true, R"({"vantzDeck":{"d":0}})", false, {}},
      {R"({"m":"\"text\""})", true, R"("text")", false, {}},
      // A message posted as JSON text is that message.
      {R"({"m":"\"{\\\"vantzPaths\\\":\\\"p1\\\"}\"","files":["Set"]})", true, R"({"vantzPaths":"p1"})", true, {"Set"}},
      {R"({"m":"\"[1]\""})", true, R"("[1]")", false, {}},
      {R"({"m":"null","files":["a.mp3","",7]})", true, "null", true, {"a.mp3", "", ""}},
      {R"({"m":"{broken"})", false, "", false, {}},
      {R"({"x":"{}"})", false, "", false, {}},
      {R"({"m":{}})", false, "", false, {}},
      {R"([1,2])", false, "", false, {}},
      {"not json", false, "", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto env = parse_page_envelope(c.text);
    ASSERT_EQ(env.ok(), c.ok);
    // A failed parse has no value to look into.
    if (!c.ok) continue;
    EXPECT_EQ(env->json, c.json);
    EXPECT_EQ(env->with_objects, c.with_objects);
    EXPECT_EQ(env->file_names, c.names);
  }
}

TEST(PageEnvelope, DeliverScriptCarriesAnyTextAsOneStringLiteral) {
  std::string json = R"({"t":"</script><b>\"'\u2028"})";
  std::string s = deliver_script(json);
  auto open = s.find("__vantzDeliver(");
  ASSERT_NE(open, std::string::npos);
  // 15 is the length of "__vantzDeliver(". Searching for the last ");" keeps one inside the text
  // from ending the literal early.
  std::string literal = s.substr(open + 15, s.rfind(");") - open - 15);
  // Parsing the literal back checks that nothing was lost without fixing how characters are
  // escaped.
  EXPECT_EQ(nlohmann::json::parse(literal).get<std::string>(), json);
}

// Each path is used at most once: a second "x.mp3" takes the one in /music/b, and a third finds
// nothing and leaves no gap.
TEST(DroppedPaths, MatchedByNameOncePerDrop) {
  std::vector<DroppedPath> drop = {{"/music/a/x.mp3", false}, {"/music/b/x.mp3", false}, {"/music/Set", true}};
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> paths;
  } cases[] = {
      {{"x.mp3"}, {"/music/a/x.mp3"}},
      {{"x.mp3", "x.mp3"}, {"/music/a/x.mp3", "/music/b/x.mp3"}},
      {{"x.mp3", "x.mp3", "x.mp3"}, {"/music/a/x.mp3", "/music/b/x.mp3"}},
      {{"Set", ""}, {"/music/Set"}},
      {{"other.wav"}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    auto got = match_dropped_paths(drop, c.names);
    std::vector<std::string> paths;
    for (auto& p : got) paths.push_back(p.path);
    EXPECT_EQ(paths, c.paths);
  }
  EXPECT_TRUE(match_dropped_paths(drop, {"Set"})[0].is_dir);
}

TEST(BrowserArgs, ChromiumSwitchesMapToWhatWebKitHas) {
  const std::string args =
      "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection --disable-background-timer-throttling "
      "--disable-renderer-backgrounding --disable-backgrounding-occluded-windows "
      "--autoplay-policy=no-user-gesture-required";
  // Guards the joined literal against a lost space or letter.
  ASSERT_EQ(args.size(), 217u);
  auto s = browser_settings_from_args(args);
  EXPECT_TRUE(s.autoplay_without_gesture);
  EXPECT_TRUE(s.no_background_throttling);
  // The unsupported switch comes back whole, commas included, and the other four are not listed.
  EXPECT_EQ(s.unsupported, std::vector<std::string>{"--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection"});
  auto none = browser_settings_from_args("");
  EXPECT_FALSE(none.autoplay_without_gesture);
  EXPECT_TRUE(none.unsupported.empty());
}
