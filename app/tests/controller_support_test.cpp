/*
 * Asks the desktop route which support tier a controller has and compares the JSON answers with
 * expected objects. A query can name a MIDI port or a profile with its source and mapping count;
 * an empty query returns the whole tables. Rig builds a fresh application state in a test folder
 * and sends requests straight to the route handler, so no server or window takes part. The last
 * test calls the tier lookup directly.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/desktop/controller_support.h"
#include "app/protocol/route_families.h"
#include "app/state.h"
#include "os/credentials.h"
#include "test_folder.h"

namespace vt::app {
namespace {

using J = nlohmann::json;

const J kGeneric = {{"id", "generic-midi"}, {"meaning", "Set it up yourself with MIDI Learn."}, {"name", "Generic MIDI"}};
const J kCommunity = {{"id", "community-mapping"},
                      {"meaning", "A mapping is available, but it hasn't been fully tested on real hardware."},
                      {"name", "Community Mapping"}};
const J kVirtual = {{"id", "virtual"}, {"meaning", "The on-screen controller: no hardware involved."}, {"name", "Virtual"}};
const char* kNoMapping = "No Vantz Tolve mapping yet: use MIDI Learn.";

// Credentials are kept in memory, so the test leaves the system's store alone. The constructor
// checks with EXPECT and then tests `built`, because ASSERT cannot be used in a constructor.
struct Rig {
  test::TestFolder dir;
  AppHandle app;
  Rig() {
    auto built = AppState::create(dir.path(), std::make_unique<os::MemoryCredentialStore>());
    EXPECT_TRUE(built.ok()) << built.error_text();
    if (built) app.state = std::shared_ptr<AppState>(std::move(*built));
  }
  J get(const std::string& query) {
    ProtocolRequest r;
    r.method = "GET";
    r.uri = "vantztolve://localhost/__desktop/controller-support" + query;
    auto answer = handle_desktop_api(app, std::move(r));
    EXPECT_EQ(answer.status, 200) << query;
    // Parsing without exceptions turns a body that is not JSON into a discarded value, so the
    // comparison fails instead of the test throwing.
    return J::parse(answer.body, nullptr, false);
  }
};

// Keys in `more` replace those in `base`. Taking `base` by value leaves the shared constants
// unchanged.
J with(J base, J more) {
  base.update(more);
  return base;
}

TEST(ControllerSupport, RouteAnswersEachQuestionFromTheTables) {
  Rig rig;
  const J sb3 = rig.get("?port=PIONEER%20DDJ-SB3%20MIDI%201");
  EXPECT_EQ(sb3["id"], "core-verified");
  EXPECT_EQ(sb3["name"], "Core Verified");
  EXPECT_EQ(sb3["profileId"], "pioneer-ddj-sb3");
  EXPECT_EQ(sb3["tested"].get<std::string>().size(), 216u);
  EXPECT_EQ(sb3["notTested"], "Performance pads and Shift layers (the mapping marks them incomplete).");

  // Ports are matched regardless of case, and an unknown or empty one gets the bare generic tier.
  // A profile outside the tables becomes a community mapping only with a count above zero and a
  // source that is "user" or empty; a missing source or the count "lots" stays generic. Profile
  // ids do match by case, so PIONEER-DDJ-SB3 is treated as a user's own. When both are given the
  // profile wins: pioneer-ddj-400 with port DDJ-SB3 answers for the former.
  const std::pair<const char*, J> cases[] = {
      {"?port=DDJ-400",
       with(kGeneric, {{"notTested", kNoMapping}, {"profileId", "pioneer-ddj-400"}, {"tested", ""}})},
      {"?port=Hercules%20DJControl%20Inpulse%20200",
       with(kGeneric, {{"notTested", kNoMapping}, {"profileId", "hercules-instinct-pseries"}, {"tested", ""}})},
      {"?port=ddj-flx4", with(kGeneric, {{"notTested", kNoMapping}, {"profileId", "pioneer-ddj-flx4"}, {"tested", ""}})},
      {"?port=", kGeneric},
      {"?port=Some%20Keyboard", kGeneric},
      {"?profile=my-own&source=user&mappings=12", kCommunity},
      {"?profile=my-own&source=user&mappings=0", kGeneric},
      {"?profile=my-own&mappings=12", kGeneric},
      {"?profile=my-own&source=&mappings=3", kCommunity},
      {"?profile=my-own&source=official&mappings=3", kGeneric},
      {"?profile=my-own&source=builtin&mappings=3", kGeneric},
      {"?profile=my-own&source=user&mappings=lots", kGeneric},
      {"?profile=generic-midi-controller", with(kGeneric, {{"notTested", ""}, {"tested", ""}})},
      {"?profile=vantz-virtual-2deck", kVirtual},
      {"?profile=PIONEER-DDJ-SB3&source=user&mappings=1", kCommunity},
      {"?profile=pioneer-ddj-400&port=DDJ-SB3", with(kGeneric, {{"notTested", kNoMapping}, {"tested", ""}})},
  };
  for (const auto& [query, expected] : cases) EXPECT_EQ(rig.get(query), expected) << query;

  const J all = rig.get("");
  ASSERT_EQ(all["labels"].size(), 4u);
  EXPECT_EQ(all["labels"][0], (J{{"id", "fully-verified"}, {"meaning", "Every control tested on real hardware."},
                                 {"name", "Fully Verified"}}));
  EXPECT_EQ(all["labels"][3], kGeneric);
  ASSERT_EQ(all["controllers"].size(), 7u);
  EXPECT_EQ(all["controllers"][0]["ports"], J::array({"DDJ-SB3"}));
  EXPECT_EQ(all["controllers"][0]["profileId"], "pioneer-ddj-sb3");
  // A controller without known port names still lists an empty array.
  EXPECT_EQ(all["controllers"][5]["ports"], J::array());
  EXPECT_EQ(all["controllers"][6], with(kGeneric, {{"notTested", ""}, {"ports", J::array()},
                                                   {"profileId", "vantz-learn-starter"}, {"tested", ""}}));
}

TEST(ControllerSupport, TierIdsCompareExactly) {
  // A capital letter is enough to miss the tier, and an unknown id falls back to generic.
  EXPECT_EQ(support_tier_json("Fully-verified"), kGeneric);
  EXPECT_EQ(support_tier_json("core-verified")["name"], "Core Verified");
}

}  // namespace
}  // namespace vt::app
