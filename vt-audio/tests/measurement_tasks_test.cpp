// The verdicts of the measurements that do not need a device: the output
// check's side from a capture's levels, and the other-sound test.
#include "vt-audio/measure/measurement_tasks.h"

#include <gtest/gtest.h>

using nlohmann::json;
using namespace vt::audio;

TEST(OutputCheckSide, VerdictTable) {
  const struct {
    const char* what;
    std::vector<float> rms;
    std::optional<float> tone;
    uint64_t channel, other;
    bool heard;
    json separation;
    json rms_json;
  } rows[] = {
      {"clear left", {0.07f, 0.0001f}, 0.95f, 0, 1, true, 56.9, json(double(0.07f))},
      {"other channel silent", {0.07f, 0.0f}, 0.95f, 0, 1, true, 120.0, json(double(0.07f))},
      {"tested silent, other not", {0.0f, 0.07f}, 0.95f, 0, 1, false, nullptr, json(0.0)},
      {"same channel twice", {0.07f, 0.07f}, 0.95f, 1, 1, false, 0.0, json(double(0.07f))},
      {"pair beyond the capture", {0.07f, 0.07f}, 0.95f, 2, 3, false, 120.0, json(0.0)},
      {"tone not pure", {0.07f, 0.0001f}, 0.5f, 0, 1, false, 56.9, json(double(0.07f))},
      {"no tone measured", {0.07f, 0.0001f}, std::nullopt, 0, 1, false, 56.9, json(double(0.07f))},
      {"too quiet", {0.00005f, 0.0f}, 0.95f, 0, 1, false, 120.0, json(double(0.00005f))},
      {"not separated enough", {0.07f, 0.003f}, 0.95f, 0, 1, false, 27.4, json(double(0.07f))},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    CaptureResult c;
    c.rms = r.rms;
    c.tone_ratio = r.tone;
    c.loud_seconds = 0.6;
    const json side = output_check_side(2, r.channel, r.other, c);
    // The side follows from the first argument, 2, and not from the channel tested, which varies
    // over the rows.
    EXPECT_EQ(side["side"], "right");
    EXPECT_EQ(side["channel"], r.channel);
    EXPECT_EQ(side["heard"], r.heard);
    EXPECT_EQ(side["separationDb"], r.separation);
    EXPECT_EQ(side["rms"], r.rms_json);
    EXPECT_EQ(side["toneRatio"], r.tone ? json(double(*r.tone)) : json(nullptr));
    EXPECT_EQ(side["loudSeconds"], 0.6);
  }
}

TEST(OtherSoundTest, LimitGrowsWithTheClicks) {
  // The limit is 0.25 s plus 0.03 s per click, 0.85 s for 20 clicks, and reaching it exactly still
  // passes. The message rounds 0.86 to 0.9.
  EXPECT_TRUE(other_sound_test(0.85, 20));
  EXPECT_EQ(other_sound_test(0.86, 20).error_text(),
            "Other sound was playing during the check (0.9 s of it). Stop the decks and any other program's sound, then "
            "try again.");
  EXPECT_TRUE(other_sound_test(0.25, 0));
  EXPECT_FALSE(other_sound_test(0.26, 0));
  // A comparison with NaN is false, so an undefined loud time doesn't count as over the limit.
  EXPECT_TRUE(other_sound_test(std::nan(""), 0));
}
