// The stand-in's older community catalogue: terms before a share, the
// service's own check of a profile, versions only from the owner, installs of
// a chosen version, updates and the match for a connected controller.
#include "tools/vt-webservice/community_catalogue.h"

#include <gtest/gtest.h>

namespace vt::webservice {
namespace {

using json = nlohmann::json;
using Query = std::map<std::string, std::string>;

// A body that passes the check, which the tests then spoil one field at a time. The brace depth
// matters: the mappings are a list holding one object, and one pair fewer would turn them into an
// object.
json share_body() {
  return {{"name", "Club layout"}, {"manufacturer", "Pioneer DJ"}, {"model", "DDJ-SB3"},
          {"profile", {{"profileId", "x"}, {"mappings", {{{"action", "deck.play_toggle"}}}}, {"scripts", json::array()}}}};
}

TEST(CommunityCatalogue, SharingNeedsTheTermsAndAProfileTheServiceAccepts) {
  CommunityCatalogue c;
  // The same body is accepted at the end of this test, so the refusal comes from the terms not yet
  // agreed to and not from the content.
  EXPECT_EQ(c.answer("a", "POST", "/submit", {}, share_body()).status, 403);
  // Agreeing to a version other than the current one does not count; the next line shows that the
  // current one is "1".
  EXPECT_EQ(c.answer("a", "POST", "/terms/accept", {}, {{"termsVersion", "0"}}).status, 422);
  EXPECT_EQ(c.answer("a", "GET", "/terms", {}, json()).body["version"], "1");
  ASSERT_EQ(c.answer("a", "POST", "/terms/accept", {}, {{"termsVersion", "1"}}).status, 200);
  // Each row names one place by JSON pointer and the value put there. The rest of the body stays
  // valid, so a 422 can only come from that place, which the failure message prints.
  const std::vector<std::pair<std::string, json>> bad = {
      {"/profile/scripts", {"alert(1)"}}, {"/profile/mappings", json::array()}, {"/name", ""}, {"/model", ""}, {"/profile", "x"}};
  for (const auto& [pointer, value] : bad) {
    json body = share_body();
    body[json::json_pointer(pointer)] = value;
    EXPECT_EQ(c.answer("a", "POST", "/submit", {}, body).status, 422) << pointer;
  }
  const CloudAnswer made = c.answer("a", "POST", "/submit", {}, share_body());
  ASSERT_EQ(made.status, 201);
  EXPECT_EQ(made.body["mapping"]["version"], "1.0.0");
  EXPECT_EQ(c.answer("b", "GET", "", {}, json()).body["items"].size(), 1u);
  // The same share is marked differently depending on who asks: not b's here, but a's own in the
  // line below.
  EXPECT_EQ(c.answer("b", "GET", "", {}, json()).body["items"][0]["isMine"], false);
  // The path carries maker and model in lower case with hyphens, so "Pioneer DJ" becomes
  // pioneer-dj.
  EXPECT_EQ(c.answer("a", "GET", "/controller/pioneer-dj/ddj-sb3", {}, json()).body["items"][0]["isMine"], true);
}

TEST(CommunityCatalogue, VersionsInstallsUpdatesAndTheMatch) {
  CommunityCatalogue c;
  c.answer("a", "POST", "/terms/accept", {}, {{"termsVersion", "1"}});
  const std::string id = c.answer("a", "POST", "/submit", {}, share_body()).body["mapping"]["id"];
  EXPECT_EQ(c.answer("b", "POST", "/" + id + "/versions", {}, share_body()).status, 403);
  json next = share_body();
  next["bump"] = "minor";
  // A minor bump takes 1.0.0 to 1.1.0, and the later checks build on these two versions.
  EXPECT_EQ(c.answer("a", "POST", "/" + id + "/versions", {}, next).body["mapping"]["version"], "1.1.0");
  // The installed version is held against the newest one: 1.0.0 is behind 1.1.0, while 1.1.0
  // itself has nothing to fetch.
  EXPECT_EQ(c.answer("b", "GET", "/" + id + "/updates", {{"installed", "1.0.0"}}, json()).body["updateAvailable"], true);
  EXPECT_EQ(c.answer("b", "GET", "/" + id + "/updates", {{"installed", "1.1.0"}}, json()).body["updateAvailable"], false);
  // An older version can still be installed by its number after a newer one exists, and it comes
  // with its profile.
  const CloudAnswer old = c.answer("b", "POST", "/" + id + "/install", {}, {{"version", "1.0.0"}});
  EXPECT_EQ(old.body["mapping"]["version"], "1.0.0");
  EXPECT_EQ(old.body["mapping"]["profile"]["profileId"], "x");
  EXPECT_EQ(c.answer("b", "POST", "/" + id + "/rate", {}, {{"stars", 9}}).status, 422);
  // The average also proves that the refused 9 was not kept, since 9 and 4 together would give
  // 6.5.
  EXPECT_EQ(c.answer("b", "POST", "/" + id + "/rate", {}, {{"stars", 4}}).body["rating"]["avg"], 4.0);
  EXPECT_EQ(c.answer("b", "POST", "/" + id + "/test", {}, {{"outcome", "worked"}}).body["testsPassed"], 1);
  // The name is that of a MIDI port, which only contains the model, so the match cannot rest on
  // equal text.
  EXPECT_EQ(c.answer("b", "GET", "/match", {{"name", "DDJ-SB3 MIDI 1"}}, json()).body["groups"]["beta"].size(), 1u);
  EXPECT_EQ(c.answer("b", "GET", "/controller/pioneer-dj/ddj-sb3", {}, json()).body["items"].size(), 1u);
  EXPECT_EQ(c.answer("b", "POST", "/" + id + "/withdraw", {}, json()).status, 403);
  // Withdrawal is checked last because it takes the share away from others both by id and in the
  // list.
  EXPECT_EQ(c.answer("a", "POST", "/" + id + "/withdraw", {}, json()).status, 200);
  EXPECT_EQ(c.answer("b", "GET", "/" + id, {}, json()).status, 404);
  EXPECT_EQ(c.answer("b", "GET", "", {}, json()).body["items"].size(), 0u);
}

TEST(CommunityCatalogue, PrivateCopiesAreEachDevicesOwn) {
  CommunityCatalogue c;
  // No terms were accepted in this test, so a private copy does not need them, unlike a submit.
  const CloudAnswer saved = c.answer("a", "POST", "/mine/private", {}, share_body());
  ASSERT_EQ(saved.status, 201);
  EXPECT_EQ(c.answer("b", "GET", "/mine", {}, json()).body["private"].size(), 0u);
  EXPECT_EQ(c.answer("a", "GET", "/mine", {}, json()).body["private"].size(), 1u);
  // Another device's copy answers as if it did not exist. The owner's delete succeeding afterwards
  // shows that this attempt removed nothing.
  EXPECT_EQ(c.answer("b", "DELETE", "/mine/private/" + saved.body["id"].get<std::string>(), {}, json()).status, 404);
  EXPECT_EQ(c.answer("a", "DELETE", "/mine/private/" + saved.body["id"].get<std::string>(), {}, json()).status, 200);
}

}  // namespace
}  // namespace vt::webservice
