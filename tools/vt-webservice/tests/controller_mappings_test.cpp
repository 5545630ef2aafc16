// The stand-in's mapping store: what it refuses and why, each device's own
// list, and who may add a version to a community share.
#include "tools/vt-webservice/controller_mappings.h"

#include <gtest/gtest.h>

#include <functional>

namespace vt::webservice {
namespace {

using json = nlohmann::json;

// The spaces around the name are there for the trimming check in the create test. The one removal
// keeps the overlay from counting as empty, as there is nothing in its add list.
json good_body() {
  return {{"packageId", "vantz-test-two-deck"},
          {"name", "  My mapping "},
          {"overlay", {{"overlaySchemaVersion", 1}, {"kind", "personal"}, {"add", json::array()}, {"remove", {"d1-sync"}}}}};
}

// Flattens the errors to "path: message" in the order of the answer; an answer without errors
// gives an empty list.
std::vector<std::string> paths(const CloudAnswer& a) {
  std::vector<std::string> out;
  for (const auto& e : a.body.value("errors", json::array())) out.push_back(e["path"].get<std::string>() + ": " + e["message"].get<std::string>());
  return out;
}

TEST(ControllerMappings, RefusesBadBodiesWithEveryProblem) {
  // One store serves all the cases, so the empty list at the end speaks for each of them.
  ControllerMappings m;
  struct Case {
    std::function<void(json&)> edit;
    std::vector<std::string> want;
  };
  // Where a case spoils several fields, all the problems are expected together, so the check must
  // not stop at the first. The lengths sit one past the limits: 121 for 120 and 1001 for 1000.
  const std::vector<Case> cases = {
      {[](json& b) { b = json::array(); }, {"$: must be an object"}},
      {[](json& b) { b.erase("packageId"); b["name"] = "   "; }, {"$.packageId: is required", "$.name: is required"}},
      {[](json& b) { b["name"] = std::string(121, 'x'); b["description"] = std::string(1001, 'y'); },
       {"$.name: is longer than 120 characters", "$.description: is longer than 1000 characters"}},
      {[](json& b) { b["overlay"]["remove"] = json::array(); }, {"$.overlay: changes nothing"}},
      {[](json& b) { b["overlay"]["kind"] = "factory"; b["overlay"]["add"] = {{{"id", "a"}, {"control", "X"}, {"action", "deck.motor_state"}, {"params", 3}}, 7}; },
       {"$.overlay.kind: must be personal or community", "$.overlay.add[0].params: must be an object", "$.overlay.add[0].action: is not a user assignment",
        "$.overlay.add[1]: must be an object"}},
      {[](json& b) { b["overlay"] = "x"; }, {"$.overlay: must be an object"}},
  };
  for (const auto& c : cases) {
    // A fresh body per case keeps one edit from leaking into the next.
    json body = good_body();
    c.edit(body);
    const CloudAnswer a = m.create("dev", body);
    EXPECT_EQ(a.status, 422) << body.dump();
    EXPECT_EQ(a.body["error"], "The mapping did not pass validation.");
    // Compares whole lists, so a missing, additional or reordered problem fails the test.
    EXPECT_EQ(paths(a), c.want) << body.dump();
  }
  // An empty package id lists the mappings of all packages, so nothing can hide behind the filter.
  EXPECT_EQ(m.list_mine("dev", "")["items"].size(), 0u);
}

TEST(ControllerMappings, CreateUpdateDeleteAreEachDevicesOwn) {
  ControllerMappings m;
  const CloudAnswer made = m.create("a", good_body());
  // Stops the test here on failure, because the lines below read the id out of the answer.
  ASSERT_EQ(made.status, 201);
  const std::string id = made.body["item"]["id"];
  EXPECT_EQ(made.body["item"]["name"], "My mapping");
  EXPECT_EQ(m.list_mine("a", "vantz-test-two-deck")["items"].size(), 1u);
  EXPECT_EQ(m.list_mine("a", "other")["items"].size(), 0u);
  EXPECT_EQ(m.list_mine("b", "")["items"].size(), 0u);
  // For a private mapping, another device gets the same 404 as for an id that does not exist; a
  // community share, visible to everyone, answers 403 instead.
  EXPECT_EQ(m.update("b", id, good_body()).status, 404);
  EXPECT_EQ(m.remove("b", id).status, 404);
  json renamed = good_body();
  renamed["name"] = "Renamed";
  const CloudAnswer up = m.update("a", id, renamed);
  EXPECT_EQ(up.status, 200);
  // The count is 2 after one successful update, so the other device's refused attempt did not
  // raise it.
  EXPECT_EQ(up.body["item"]["version"], 2);
  EXPECT_EQ(m.list_mine("a", "")["items"][0]["name"], "Renamed");
  EXPECT_EQ(m.remove("a", id).status, 200);
  // The second removal finds nothing, which proves the first took effect.
  EXPECT_EQ(m.remove("a", id).status, 404);
}

TEST(ControllerMappings, OnlyTheOwnerAddsAVersionToAShare) {
  ControllerMappings m;
  const CloudAnswer shared = m.share("a", good_body());
  ASSERT_EQ(shared.status, 201);
  const std::string id = shared.body["item"]["id"];
  // The body was sent as "personal"; sharing rewrites the kind.
  EXPECT_EQ(shared.body["item"]["overlay"]["kind"], "community");
  EXPECT_EQ(m.list_community("vantz-test-two-deck")["items"].size(), 1u);
  // The id exists but belongs to a, hence 403, while the unknown id below gets 404.
  EXPECT_EQ(m.share_version("b", id, good_body()).status, 403);
  EXPECT_EQ(m.share_version("a", "nope", good_body()).status, 404);
  const CloudAnswer v2 = m.share_version("a", id, good_body());
  EXPECT_EQ(v2.status, 200);
  EXPECT_EQ(v2.body["item"]["version"], 2);
  json bad = good_body();
  bad.erase("overlay");
  // Being the owner does not bypass validation: a version without an overlay is refused like a new
  // mapping.
  EXPECT_EQ(m.share_version("a", id, bad).status, 422);
}

TEST(ControllerMappings, InstallsRatingsAndReportsOfAShare) {
  ControllerMappings m;
  const std::string id = m.share("owner", good_body()).body["item"]["id"];
  // The call names no device, so installs are counted per call and not per user.
  EXPECT_EQ(m.install_share(id).body["installs"], 1);
  EXPECT_EQ(m.install_share(id).body["installs"], 2);
  EXPECT_EQ(m.install_share("nope").status, 404);
  // One rating per device: a second one replaces the first.
  EXPECT_EQ(m.rate_share("a", id, {{"stars", 5}}).status, 200);
  EXPECT_EQ(m.rate_share("b", id, {{"stars", 2}}).status, 200);
  // Replaces b's 2, giving (5 + 4) / 2 = 4.5 from two ratings. Had it been added, the result would
  // be about 3.67 from three.
  const CloudAnswer again = m.rate_share("b", id, {{"stars", 4}});
  EXPECT_DOUBLE_EQ(again.body["rating"]["avg"].get<double>(), 4.5);
  EXPECT_EQ(again.body["rating"]["count"], 2);
  EXPECT_EQ(m.list_community("")["items"][0]["installs"], 2);
  // The owner's new version is the same mapping: installs and rating stay;
  // the list marks it as the owner's own and no one else's.
  ASSERT_EQ(m.share_version("owner", id, good_body()).status, 200);
  // The second argument is the device that asks. Leaving it out, as two lines in this test do,
  // marks no share as one's own.
  const json after = m.list_community("", "owner")["items"][0];
  EXPECT_EQ(after["version"], 2);
  EXPECT_EQ(after["installs"], 2);
  // Compares the whole rating object, so both the average and the count must survive the new
  // version.
  EXPECT_EQ(after["rating"], again.body["rating"]);
  EXPECT_EQ(after["isMine"], true);
  EXPECT_EQ(m.list_community("", "b")["items"][0]["isMine"], false);
  EXPECT_EQ(m.list_community("")["items"][0]["isMine"], false);
  // Covers a value on each side of the range 1 to 5, a number sent as text, a fraction, and a body
  // that is no object.
  for (const json& bad : {json({{"stars", 0}}), json({{"stars", 6}}), json({{"stars", "5"}}), json({{"stars", 2.5}}), json::array()})
    EXPECT_EQ(m.rate_share("a", id, bad).status, 422) << bad.dump();
  EXPECT_EQ(m.report_share("a", id, {{"reason", "Jog incorrect: spins backwards"}}).status, 200);
  // A reason made of blanks alone counts as missing.
  EXPECT_EQ(m.report_share("a", id, {{"reason", "  "}}).status, 422);
  EXPECT_EQ(m.report_share("a", id, {{"reason", std::string(1001, 'x')}}).status, 422);
  EXPECT_EQ(m.report_share("a", "nope", {{"reason", "x"}}).status, 404);
}

}  // namespace
}  // namespace vt::webservice
