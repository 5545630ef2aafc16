// Onset detection over generated packets: hold-off, stamping inside a packet,
// quiet runs carried across packets and silent packets.
#include <gtest/gtest.h>

#include <vector>

#include "vt-audio/measure/onset.h"

using namespace vt::audio;

namespace {

// `frames` stereo frames of silence with clicks (one loud frame each) at the given frames.
std::vector<float> clicks_at(size_t frames, std::vector<size_t> at, float level = 0.5f) {
  std::vector<float> s(2 * frames, 0.0f);
  for (size_t f : at) s[2 * f + 1] = -level;  // right channel only, negative: magnitude counts
  return s;
}

}  // namespace

TEST(OnsetDetection, HoldOffAndStamps) {
  struct Case {
    const char* what;
    std::vector<size_t> clicks;
    uint64_t hold_off_us;
    std::vector<uint64_t> onsets;
  };
  // 48 kHz: frame 48 is 1000 µs after the packet time (1,000,000).
  const Case cases[] = {
      {"very first frame is an onset", {0}, 60'000, {1'000'000}},
      {"frame 48 is 1 ms in", {48}, 60'000, {1'001'000}},
      {"two clicks inside the hold-off give one onset", {0, 2'000}, 60'000, {1'000'000}},
      {"a click after the hold-off of quiet gives a second", {0, 4'000}, 60'000, {1'000'000, 1'083'333}},
      {"exactly the hold-off of quiet frames is enough", {0, 2'881}, 60'000, {1'000'000, 1'060'020}},
      {"one frame short of the hold-off is not", {0, 2'880}, 60'000, {1'000'000}},
      {"hold-off below one frame counts as one", {10, 11, 13}, 1, {1'000'208, 1'000'270}},
  };
  for (const auto& c : cases) {
    auto d = make_onset_detector(c.hold_off_us, 48000, 0.001f);
    std::vector<uint64_t> onsets;
    const auto s = clicks_at(6'000, c.clicks);
    detect_onsets(d, s, 2, 1'000'000, onsets);
    EXPECT_EQ(onsets, c.onsets) << c.what;
  }
}

TEST(OnsetDetection, StateCarriesAcrossPacketsAndSilence) {
  auto d = make_onset_detector(60'000, 48000, 0.01f);
  std::vector<uint64_t> onsets;
  // A click near the end of one packet, more sound at the start of the next: one onset.
  detect_onsets(d, clicks_at(480, {470}), 2, 0, onsets);
  detect_onsets(d, clicks_at(480, {2}), 2, 10'000, onsets);
  EXPECT_EQ(onsets, (std::vector<uint64_t>{9'791}));
  // A silent packet's frames count as quiet: after 60 ms of them the next click is an onset.
  add_quiet_frames(d, 2'880);
  detect_onsets(d, clicks_at(480, {0}), 2, 80'000, onsets);
  EXPECT_EQ(onsets.back(), 80'000u);
  // Below the threshold is quiet; at the threshold is loud.
  add_quiet_frames(d, UINT64_MAX);  // saturates
  EXPECT_EQ(d.quiet_run, UINT64_MAX);
  detect_onsets(d, clicks_at(480, {5}, 0.0099f), 2, 200'000, onsets);
  EXPECT_EQ(onsets.size(), 2u);
  detect_onsets(d, clicks_at(480, {5}, 0.01f), 2, 300'000, onsets);
  EXPECT_EQ(onsets.back(), 300'104u);
  // A trailing partial frame is not examined; zero channels count as one.
  std::vector<float> odd{0.0f, 0.0f, 0.9f};
  auto e = make_onset_detector(1, 48000, 0.5f);
  std::vector<uint64_t> none;
  detect_onsets(e, odd, 2, 0, none);
  EXPECT_TRUE(none.empty());
  detect_onsets(e, odd, 0, 0, none);
  EXPECT_EQ(none, (std::vector<uint64_t>{41}));
}
