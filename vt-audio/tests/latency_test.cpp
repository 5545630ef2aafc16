// The measurement click's shape and length, and the pairing of click requests
// with captured onsets.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "vt-audio/measure/click_source.h"
#include "vt-audio/measure/latency_analysis.h"

using namespace vt::audio;

// Checks both ends of a latency measurement. ClickSource adds a 3 ms click to whatever the buffer
// holds and keeps its place between calls, returning false once the click ends before the buffer
// does. analyze_latency then walks the requests in order, gives each one an unused onset inside a
// time window, and turns the differences from microseconds into millisecond statistics. With no
// pair at all it returns an error instead of a result.
TEST(ClickSource, ShapeAndEndAt48k) {
  ClickSource click;
  std::vector<float> buf(2 * 144, 0.25f);  // exactly the click's 144 frames, over a non-zero bed
  EXPECT_TRUE(click.render_click(buf, 48000));
  EXPECT_FLOAT_EQ(buf[0], 0.25f + 0.7f);
  EXPECT_FLOAT_EQ(buf[1], 0.25f + 0.7f);
  // A 2000 Hz sine under a linear fade: frame 1 is 0.7 * sin(15 degrees) * 143 / 144, about 0.18.
  // Frame 0 is checked apart, because it is a full 0.7 where this formula gives 0.
  for (size_t i : {1u, 7u, 100u, 143u}) {
    const float want = float(0.7 * std::sin(2.0 * M_PI * 2000.0 * double(i) / 48000.0) * (1.0 - double(i) / 144.0));
    EXPECT_EQ(buf[2 * i], 0.25f + want) << i;
    EXPECT_EQ(buf[2 * i], buf[2 * i + 1]) << i;
  }
  EXPECT_NE(buf[2 * 143], 0.25f);  // frame 143 is the last one written
  std::vector<float> next(2 * 16, 0.0f);
  EXPECT_FALSE(click.render_click(next, 48000));
  for (float v : next) EXPECT_EQ(v, 0.0f);
}

TEST(ClickSource, SpansBuffersAndEndsMidBuffer) {
  ClickSource click;
  std::vector<float> buf(2 * 64, 0.0f);
  EXPECT_TRUE(click.render_click(buf, 48000));
  // Rendering adds to the buffer, so it is cleared before each call. The 144 frames split as 64 +
  // 64 + 16, and the third call returns false because it ends early.
  std::fill(buf.begin(), buf.end(), 0.0f);
  EXPECT_TRUE(click.render_click(buf, 48000));
  std::fill(buf.begin(), buf.end(), 0.0f);
  EXPECT_FALSE(click.render_click(buf, 48000));
  EXPECT_EQ(click.frames_rendered(), 144u);
  EXPECT_NE(buf[2 * 15], 0.0f);  // frame 143 of the click
  for (size_t i = 2 * 16; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0.0f) << i;
}

// 3 ms at 333 Hz is 0.999 of a frame, which leaves no whole frame to play.
TEST(ClickSource, RateBelow334HzPlaysNothing) {
  ClickSource click;
  std::vector<float> buf(8, 0.0f);
  EXPECT_FALSE(click.render_click(buf, 333));
  for (float v : buf) EXPECT_EQ(v, 0.0f);
}

TEST(LatencyAnalysis, Pairing) {
  struct Case {
    const char* what;
    std::vector<int64_t> requests, onsets;
    std::vector<double> samples;  // empty: the analysis fails
  };
  // Times are in microseconds and samples in milliseconds. An onset counts from 500 before its
  // request to 500000 after, both ends included: 9500 - 10000 gives -0.5.
  const Case cases[] = {
      {"onset just before the request takes it; the next request finds none left",
       {1'000'000, 1'100'000}, {999'600, 1'000'100}, {-0.4}},
      {"window ends are included", {10'000, 2'000'000}, {9'500, 2'500'000}, {-0.5, 500.0}},
      {"just outside the window", {10'000, 2'000'000}, {9'499, 2'500'001}, {}},
      {"each onset serves one request", {0, 1}, {100}, {0.1}},
      {"first unused onset in list order, not the nearest", {0}, {40'000, 10'000}, {40.0}},
      {"no onsets", {0, 100}, {}, {}},
      {"no requests", {}, {5}, {}},
      {"extreme request times do not wrap", {INT64_MAX, INT64_MIN}, {INT64_MAX, INT64_MIN + 1}, {0.0, 0.001}},
  };
  for (const auto& c : cases) {
    auto r = analyze_latency("native", "Speakers", 1, 20.0, c.requests, c.onsets, kNativeLatencyMeasures);
    if (c.samples.empty()) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error_text(), kNoClickCameBack) << c.what;
      continue;
    }
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->samples_ms, c.samples) << c.what;
    // Requests counts unmatched ones too; the first case has 2 requests but 1 match.
    EXPECT_EQ(r->requests, c.requests.size()) << c.what;
    EXPECT_EQ(r->matched, c.samples.size()) << c.what;
  }
}

TEST(LatencyAnalysis, Statistics) {
  // Delays 30, 10, 40, 20 ms: median sorted[2], p95 sorted[3].
  auto r = analyze_latency("webAudio", "Out", std::nullopt, std::nullopt, {0, 1'000'000, 2'000'000, 3'000'000},
                           {30'000, 1'010'000, 2'040'000, 3'020'000}, kWebAudioLatencyMeasures);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, "webAudio");
  EXPECT_EQ(r->device_name, "Out");
  EXPECT_FALSE(r->preset);
  EXPECT_FALSE(r->buffer_ms);
  // Samples keep request order; sorting is only for the statistics.
  EXPECT_EQ(r->samples_ms, (std::vector<double>{30, 10, 40, 20}));
  EXPECT_EQ(r->min_ms, 10);
  // The median is the element at n / 2 of 10, 20, 30, 40, which is 30, not the midpoint 25.
  EXPECT_EQ(r->median_ms, 30);
  EXPECT_EQ(r->p95_ms, 40);
  EXPECT_EQ(r->max_ms, 40);
  EXPECT_EQ(r->mean_ms, 25);
  EXPECT_EQ(r->measures, kWebAudioLatencyMeasures);

  auto two = analyze_latency("native", "", 0, 1.0, {0, 100'000}, {5'000, 107'000}, "");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->median_ms, 7.0);  // n = 2: sorted[1]

  auto one = analyze_latency("native", "", 2, 5.0, {0}, {12'345}, "");
  ASSERT_TRUE(one);
  for (double v : {one->min_ms, one->median_ms, one->p95_ms, one->max_ms, one->mean_ms}) EXPECT_DOUBLE_EQ(v, 12.345);
  EXPECT_EQ(one->preset, 2);
  EXPECT_EQ(one->buffer_ms, 5.0);
}
