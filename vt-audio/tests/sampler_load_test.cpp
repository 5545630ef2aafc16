// The sampler's PCM upload: body decoding, slot choice, least-recently-used
// eviction by slot pool and by size, on an engine with no output (commands
// are applied at once on the parked mixer).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine_rig.h"
#include "vt-audio/preview/preview_tasks.h"
#include "vt-audio/engine/sample_map.h"

using namespace vt::audio;
using nlohmann::json;

namespace {

TEST(SamplerLoad, PcmBodyIsLittleEndianFloats) {
  const float values[] = {1.0f, -0.5f};
  std::string body(reinterpret_cast<const char*>(values), sizeof values);
  body += "\x01\x02";  // a partial last group is dropped
  EXPECT_EQ(pcm_body_to_samples(body), (std::vector<float>{1.0f, -0.5f}));
  EXPECT_EQ(pcm_body_to_samples(std::string("\x00\x00\x80\x3f\x00\x00", 6)), (std::vector<float>{1.0f}));
  EXPECT_TRUE(pcm_body_to_samples("").empty());
}

TEST(SamplerLoad, Answers) {
  EngineRig r;
  const std::vector<float> twelve(12, 0.1f);
  struct Case {
    const char* what;
    std::string key;
    std::vector<float> samples;
    uint32_t channels, rate;
    json answer;
  };
  const json no_sample = {{"ok", false}, {"error", "no sample"}};
  const Case cases[] = {
      {"empty key", "", twelve, 2, 48000, no_sample},
      {"rate 0", "a", twelve, 2, 0, no_sample},
      {"no samples", "a", {}, 2, 48000, no_sample},
      {"stereo", "a", twelve, 2, 6, {{"ok", true}, {"key", "a"}, {"slot", 0}, {"seconds", 1.0}}},
      {"0 channels is mono", "b", twelve, 0, 6, {{"ok", true}, {"key", "b"}, {"slot", 1}, {"seconds", 2.0}}},
      {"6 channels keep two", "c", twelve, 6, 2, {{"ok", true}, {"key", "c"}, {"slot", 2}, {"seconds", 1.0}}},
      {"no whole frame", "d", {0.5f}, 2, 48000, {{"ok", true}, {"key", "d"}, {"slot", 3}, {"seconds", 0.0}}},
      {"same key keeps its slot", "a", twelve, 1, 6, {{"ok", true}, {"key", "a"}, {"slot", 0}, {"seconds", 2.0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sampler_load_task(r.engine, c.key, c.samples, c.channels, c.rate), c.answer);
  }
  auto st = r.engine.lock();
  EXPECT_EQ(st->samples.size(), 4u);
  EXPECT_EQ(st->samples.at("a").bytes, 12u * 8);
  EXPECT_EQ(st->samples.at("d").bytes, 0u);
  EXPECT_EQ(st->sample_clock, 5u);  // one use per accepted load
}

TEST(SamplerLoad, TheKeyUsedLongestAgoGivesUpItsSlot) {
  EngineRig r;
  const std::vector<float> pcm(4, 0.2f);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(sampler_load_task(r.engine, "k" + std::to_string(i), pcm, 2, 100)["slot"], i);
  {
    // A trigger of k0 counts as a use, so k1 is now the oldest.
    auto st = r.engine.lock();
    EXPECT_EQ(sample_map_use(st->samples, st->sample_clock, "k0"), std::optional<uint16_t>(0));
    EXPECT_EQ(sample_map_use(st->samples, st->sample_clock, "nope"), std::nullopt);
  }
  EXPECT_EQ(sampler_load_task(r.engine, "new", pcm, 2, 100)["slot"], 1);
  auto st = r.engine.lock();
  EXPECT_EQ(st->samples.size(), 256u);
  EXPECT_FALSE(st->samples.contains("k1"));
  EXPECT_TRUE(st->samples.contains("k0"));
}

TEST(SamplerLoad, SizeCapEvictsOthersOldestFirst) {
  EngineRig r;
  {
    auto st = r.engine.lock();
    // Entries standing for large samples (only their sizes matter here).
    st->samples["old"] = SampleEntry{1, 300'000'000, 1, 10};
    st->samples["mid"] = SampleEntry{1, 300'000'000, 2, 11};
    st->sample_clock = 2;
  }
  const std::vector<float> pcm(4, 0.2f);
  EXPECT_EQ(sampler_load_task(r.engine, "new", pcm, 2, 100)["slot"], 0);
  {
    auto st = r.engine.lock();
    EXPECT_FALSE(st->samples.contains("old"));  // the oldest went, and that was enough
    EXPECT_TRUE(st->samples.contains("mid"));
    EXPECT_TRUE(st->samples.contains("new"));
    st->samples["new"].bytes = 900'000'000;
  }
  // Everything else goes before the key being loaded would.
  EXPECT_EQ(sampler_load_task(r.engine, "last", pcm, 2, 100)["slot"], 1);  // chosen before the evictions
  auto st = r.engine.lock();
  ASSERT_EQ(st->samples.size(), 1u);
  EXPECT_TRUE(st->samples.contains("last"));
}

}  // namespace
