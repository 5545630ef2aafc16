// The stand-in's controller reports: an issue report with any field beyond
// the listed ones is refused, and a beta submission needs its controller
// named and a profile.
#include "tools/vt-webservice/controller_reports.h"

#include <gtest/gtest.h>

#include <functional>

namespace vt::webservice {
namespace {

using json = nlohmann::json;

// Each case edits its own fresh copy of this report, so one case's change can't leak into the
// next. The unedited copy has to be acceptable as it stands, because the first case expects 200
// for it and the stored result is compared with it at the end.
json good_report() {
  return {{"packageId", "pioneer-ddj-sb3"},
          {"category", "jog_scratch"},
          {"description", "Jog drifts"},
          {"meta", {{"controllerModel", "DDJ-SB3"}, {"mappingVersion", "1.0.0"}, {"selection", {{"kind", "factory"}}},
                    {"appVersion", "1"}, {"platform", "windows"}}}};
}

TEST(ControllerReports, IssueReportsHoldOnlyTheListedFields) {
  struct Case {
    std::function<void(json&)> edit;
    int status;
  };
  // The description cases sit on both sides of the limits: "abc" with three characters is refused
  // and the four characters of "Ünïc" pass; 2000 characters pass and 2001 are refused. Keep the
  // unedited case first, since the checks after the loop expect kept[0] to equal good_report().
  const std::vector<Case> cases = {
      {[](json&) {}, 200},
      {[](json& b) { b["meta"] = json::object(); b["packageId"] = nullptr; }, 200},
      {[](json& b) { b["description"] = "Ünïc"; }, 200},
      {[](json& b) { b["description"] = std::string(2000, 'x'); }, 200},
      {[](json& b) { b["description"] = "abc"; }, 422},
      {[](json& b) { b["description"] = std::string(2001, 'x'); }, 422},
      {[](json& b) { b["library"] = json::array({"/home/dj/Music/a.mp3"}); }, 422},
      {[](json& b) { b["meta"]["trackTitle"] = "Song"; }, 422},
      {[](json& b) { b["meta"]["selection"]["name"] = "Mine"; }, 422},
      {[](json& b) { b["meta"]["platform"] = "linux"; }, 200},
      {[](json& b) { b["meta"]["platform"] = "beos"; }, 422},
      {[](json& b) { b["category"] = "nonsense"; }, 422},
      {[](json& b) { b = json::array(); }, 422},
  };
  ControllerReports r;
  int accepted = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    json body = good_report();
    cases[i].edit(body);
    const CloudAnswer a = r.issue_report("dev-1", body);
    EXPECT_EQ(a.status, cases[i].status) << "case " << i << ": " << a.body.dump();
    if (a.status == 200) ++accepted;
    else EXPECT_TRUE(a.body["error"].is_string()) << "case " << i;
  }
  const json kept = r.issue_reports();
  // Five of the cases expect 200, so five reports should be kept; a larger number would mean that
  // a refused report was stored as well. The assertion stops the test here on a mismatch, before
  // kept[0] is read from a list that may be empty.
  ASSERT_EQ(kept.size(), std::size_t(accepted));
  EXPECT_EQ(kept[0]["device"], "dev-1");
  EXPECT_EQ(kept[0]["body"], good_report());
}

TEST(ControllerReports, BetaSubmissionsNeedTheControllerAndAProfile) {
  ControllerReports r;
  const json good = {{"manufacturer", "Pioneer DJ"}, {"model", "DDJ-SB3"}, {"profile", {{"profileId", "x"}}},
                     {"proposedCompatibility", "community_tested"}};
  const CloudAnswer ok = r.beta_submit("dev-1", good);
  ASSERT_EQ(ok.status, 200) << ok.body.dump();
  EXPECT_EQ(ok.body["submission"], json({{"id", "beta-1"}, {"status", "received"}, {"proposedCompatibility", "community_tested"}}));
  struct Case {
    std::function<void(json&)> edit;
    std::string error;
  };
  // A manufacturer of two spaces counts as missing, just as an erased model and a null profile do.
  const std::vector<Case> cases = {
      {[](json& b) { b["manufacturer"] = "  "; }, "Manufacturer is required."},
      {[](json& b) { b.erase("model"); }, "Controller model is required."},
      {[](json& b) { b["profile"] = nullptr; }, "A profile is required."},
  };
  for (const auto& c : cases) {
    json body = good;
    c.edit(body);
    const CloudAnswer a = r.beta_submit("dev-1", body);
    EXPECT_EQ(a.status, 422);
    EXPECT_EQ(a.body.value("error", ""), c.error);
  }
  json other = good;
  other["proposedCompatibility"] = "fully_supported";
  // An unlisted compatibility is accepted but answered as "community_mapping". It joins the first
  // good submission, and the three refused ones are not kept, which gives the count of two below.
  EXPECT_EQ(r.beta_submit("dev-1", other).body["submission"]["proposedCompatibility"], "community_mapping");
  EXPECT_EQ(r.beta_submissions().size(), 2u);
}

}  // namespace
}  // namespace vt::webservice
