// Sampler pads through the decks' program bus and master stage.
#include "vt-audio/mixer/sampler.h"

#include <gtest/gtest.h>

#include <vector>

#include "vt-audio/tests/deck_harness.h"

using namespace vt::audio;
using namespace vt::audio::testing;

namespace {

// Interleaved stereo with the right channel the negative of the left. Frame 0 is 0.001, not 0, so
// a skipped first frame or swapped channels show up.
std::shared_ptr<SamplerSample> ramp_sample(uint32_t rate, size_t frames) {
  auto s = std::make_shared<SamplerSample>();
  s->sample_rate = rate;
  for (size_t i = 0; i < frames; ++i) {
    s->samples.push_back(0.001f * static_cast<float>(i + 1));
    s->samples.push_back(-0.001f * static_cast<float>(i + 1));
  }
  return s;
}

// Sends the sampler its commands through the decks. With both gains settled at 1, the master
// carries the sample times its trigger gain.
struct Pads : DeckHarness {
  Pads() {
    levels(1.0f);
    op(sampler_volume(1.0f));
    render(64);  // both gain ramps settle at 1
  }
  void op(const SamplerPayload& p, std::shared_ptr<SamplerSample> sample = {}) {
    decks->apply_command(MixerCommand::sampler(p, std::move(sample)));
  }
  void load_slot(uint16_t slot, std::shared_ptr<SamplerSample> s) {
    op({sampler_op::kLoad, false, slot, 0, 0}, std::move(s));
  }
  void trigger(uint16_t slot, uint16_t pad, float gain = 1.0f, bool one_shot = false) {
    op(sampler_trigger(slot, pad, gain, one_shot));
  }
  const Sampler& sampler() const { return decks->sampler(); }
};

}  // namespace

TEST(SamplerVoices, AtTheOutputRateASamplePlaysBitExactThroughTheMaster) {
  Pads p;
  p.load_slot(3, ramp_sample(48000, 100));
  p.trigger(3, 7, 0.5f);
  p.render(128, 128);
  // Equal rates need no interpolation, so equality is exact: frame 99 gives about 0.1 * 0.5 on the
  // left.
  for (size_t k = 0; k < 100; ++k) {
    ASSERT_EQ(p.master[2 * k], 0.001f * static_cast<float>(k + 1) * 0.5f) << k;
    ASSERT_EQ(p.master[2 * k + 1], -0.001f * static_cast<float>(k + 1) * 0.5f) << k;
  }
  // Index 200 is the left sample of frame 100, the first past the sample's 100 frames.
  EXPECT_EQ(p.master[200], 0.0f) << "the voice stopped at the sample's end";
  EXPECT_EQ(p.reports->sampler_pads.load(), 0u) << "a voice that ends inside the chunk is not in its set";
}

TEST(SamplerVoices, AnotherRateIsResampledAgainstSilenceBeforeTheFirstFrame) {
  Pads p;
  p.load_slot(0, ramp_sample(24000, 100));
  p.trigger(0, 0);
  p.render(4, 4);
  // Position 0 is frame 0 itself; position 0.5 lies between frames 0 and 1
  // with silence before frame 0.
  EXPECT_FLOAT_EQ(p.master[0], 0.001f);
  // 24000 / 48000 steps half a source frame per output frame, so output frame 1 reads position 0.5
  // from frames -1, 0, 1 and 2.
  EXPECT_FLOAT_EQ(p.master[2], catmull_rom(0.0f, 0.001f, 0.002f, 0.003f, 0.5f));
  EXPECT_EQ(p.reports->sampler_pads.load(), 1u);
}

TEST(SamplerVoices, ReleaseFadesOverThreeMillisecondsAndPadsAboveSixtyThreeAreNotReported) {
  Pads p;
  p.load_slot(1, ramp_sample(48000, 48000));
  p.trigger(1, 2);
  p.trigger(1, 64);
  p.render(16, 16);
  EXPECT_EQ(p.reports->sampler_pads.load(), uint64_t{1} << 2) << "pad 64 sounds but has no bit";
  // The third field names the pad here, but the slot in kLoad and kClear.
  p.op({sampler_op::kStopPad, false, 2, 0, 0});
  uint32_t frames = 0;
  // 3 ms at 48000 is 144 frames; the bound of 1000 turns a voice that never ends into a failure,
  // not a hang.
  while (p.sampler().voices[0].active && frames < 1000) {
    p.render(1, 1);
    ++frames;
  }
  // 1/144 per frame: the voice ends on the first frame at or below 0.
  EXPECT_NEAR(frames, 144, 1);
  EXPECT_TRUE(p.sampler().voices[1].active);
  p.op({sampler_op::kStopAll, false, 0, 0, 0});
  p.render(200);
  EXPECT_FALSE(p.sampler().voices[1].active);
}

TEST(SamplerVoices, TriggerTakesAFreeVoiceElseTheOldestOnePerPadOneShot) {
  Pads p;
  p.load_slot(0, ramp_sample(48000, 48000));
  // Fills every voice with serials 1 to kSamplerVoices, so voice 0 is the oldest at the next
  // trigger.
  for (uint16_t i = 0; i < kSamplerVoices; ++i) p.trigger(0, i);
  p.trigger(0, 40);
  EXPECT_EQ(p.sampler().voices[0].pad, 40) << "the earliest trigger gives way";
  EXPECT_EQ(p.sampler().voices[0].serial, kSamplerVoices + 1);
  // Two equal serials: the lower index is taken.
  auto& voices = const_cast<Sampler&>(p.sampler()).voices;
  // Voice 0 now has the newest serial and voice 1 has 2, so 1 makes these two tie for the oldest.
  voices[5].serial = 1;
  voices[9].serial = 1;
  p.trigger(0, 41);
  EXPECT_EQ(voices[5].pad, 41);
  EXPECT_EQ(voices[9].serial, 1u);

  // One shot on a pad releases that pad's voices first.
  p.trigger(0, 41, 1.0f, true);
  EXPECT_TRUE(voices[5].releasing);
  // An empty or out-of-range slot triggers nothing.
  const uint64_t serial = p.sampler().voice_serial;
  p.trigger(9, 1);
  p.trigger(300, 1);
  EXPECT_EQ(p.sampler().voice_serial, serial);
}

TEST(SamplerVoices, SlotsHandTheirSamplesBackAndSilenceTheirVoices) {
  Pads p;
  auto first = ramp_sample(48000, 48000);
  std::weak_ptr<SamplerSample> watch = first;
  p.load_slot(2, std::move(first));
  p.trigger(2, 0);
  p.load_slot(2, ramp_sample(48000, 10));
  EXPECT_FALSE(p.sampler().voices[0].active) << "the slot's voices stop at once";
  ASSERT_FALSE(watch.expired()) << "never freed on the audio thread";
  // Popping and discarding the returned pointer drops the last reference, which must happen here
  // rather than in the load command.
  p.returned_samples.pop();
  EXPECT_TRUE(watch.expired());

  std::weak_ptr<SamplerSample> second = p.sampler().samples[2];
  p.op({sampler_op::kClear, false, 2, 0, 0});
  EXPECT_FALSE(p.sampler().samples[2]);
  p.returned_samples.pop();
  EXPECT_TRUE(second.expired());

  auto beyond = ramp_sample(48000, 10);
  std::weak_ptr<SamplerSample> w3 = beyond;
  // Slots run from 0 to 255; a sample sent past them must not stay held once the return queue is
  // popped.
  p.load_slot(256, std::move(beyond));
  p.returned_samples.pop();
  EXPECT_TRUE(w3.expired());
}

TEST(SamplerVoices, VolumeChangesRampOverTheNextChunk) {
  Pads p;
  auto flat = std::make_shared<SamplerSample>();
  flat->sample_rate = 48000;
  flat->samples.assign(2 * 1000, 0.5f);
  p.load_slot(0, flat);
  p.trigger(0, 0);
  p.op(sampler_volume(0.0f));
  p.render(100, 100);
  // The flat 0.5 source makes the output trace the gain: 0.495 at k = 0, down to 0 at k = 99.
  for (uint32_t k = 0; k < 100; ++k) ASSERT_NEAR(p.master[2 * k], 0.5f * (1.0f - (k + 1) / 100.0f), 1e-6) << k;
  p.op(sampler_volume(5.0f));
  EXPECT_EQ(p.sampler().volume, 2.0f) << "clamped to 0..2";
}
