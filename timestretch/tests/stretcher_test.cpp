// The stretcher object through its C interface: sizes, block schedule,
// seek, reset, silence and bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "timestretch/tests/signals.h"

namespace vt::ts::test {
namespace {

// One creation request and the sizes it must give. The input latency is half a block, and the
// output latency is the same plus one interval when the work is spread: 5760 / 2 = 2880, and 2880
// + 1440 = 4320.
struct CreateCase {
  float rate;
  int32_t preset, spread;
  size_t blockLen, interval, fftSize;
  int32_t inLat, outLat;
};

TEST(StretchCreate, SizesFollowRateAndPreset) {
  // Presets 2 and -7 expect the sizes of preset 0, so an unknown preset falls back instead of
  // failing.
  const CreateCase cases[] = {
      {44100, 0, 1, 5292, 1323, 6144, 2646, 3969},    {48000, 0, 1, 5760, 1440, 6144, 2880, 4320},
      {88200, 0, 1, 10584, 2646, 12288, 5292, 7938},  {96000, 0, 1, 11520, 2880, 12288, 5760, 8640},
      {192000, 0, 1, 23040, 5760, 24576, 11520, 17280}, {48000, 1, 1, 4800, 1920, 5120, 2400, 4320},
      {48000, 0, 0, 5760, 1440, 6144, 2880, 2880},    {48000, 2, 1, 5760, 1440, 6144, 2880, 4320},
      {48000, -7, 1, 5760, 1440, 6144, 2880, 4320},
  };
  for (const CreateCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " preset " << c.preset << " spread " << c.spread);
    Handle s = make(2, c.rate, c.preset, c.spread);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->stft.blockLen, c.blockLen);
    EXPECT_EQ(s->stft.interval, c.interval);
    EXPECT_EQ(s->stft.fftSize, c.fftSize);
    EXPECT_EQ(size_t(s->bands), c.fftSize / 2);
    // Two channels of fftSize / 2 bands each, hence fftSize records.
    EXPECT_EQ(s->bandStates.size(), c.fftSize);
    EXPECT_EQ(s->bandInputs.size(), c.fftSize);
    EXPECT_EQ(stretch_input_latency(s.get()), c.inLat);
    EXPECT_EQ(stretch_output_latency(s.get()), c.outLat);
    // The largest value stands for no block yet, which makes one due at the next output frame.
    EXPECT_EQ(s->framesSinceBlock, ~uint64_t{0});
    EXPECT_EQ(s->lastBlockInputPos, -1);
    EXPECT_EQ(s->seekStretch, 1.0f);
    EXPECT_TRUE(s->bandsLive);
    // One block plus one interval is also the stretch of history that a seek fills, 7200 frames at
    // 48000 Hz.
    EXPECT_EQ(s->feedScratch.size(), c.blockLen + c.interval);
  }
}

TEST(StretchCreate, RefusesWhatCannotMakeAWorkingObject) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    uint32_t channels;
    float rate;
  };
  for (Case c : {Case{0, 48000}, Case{65, 48000}, Case{2, 0}, Case{2, -48000}, Case{2, nan}, Case{2, inf},
                 Case{2, 30}, Case{2, 5e6f}}) {
    SCOPED_TRACE(testing::Message() << c.channels << " channels at " << c.rate);
    EXPECT_EQ(stretch_create(c.channels, c.rate, 0, 1), nullptr);
  }
  stretch_destroy(nullptr);
  // A low rate with a single channel is still accepted and has to play.
  Handle mono = make(1, 8000);
  ASSERT_TRUE(mono);
  std::vector<float> y = play(mono.get(), std::vector<float>(8000, 0.25f), 1, 1.0, 4000);
  EXPECT_TRUE(all_finite(y));
}

// One call of exactly one interval of output starts one block at its first
// frame; the input frames of the call set that block's advance.
TEST(StretchSchedule, InputAdvanceDecidesAnalysisAndRatio) {
  struct Case {
    int32_t inputFrames;
    bool analyse, lag;
    float ratio;
    uint64_t steps;
  };
  // The ratio is the interval over the advance, so 720 input frames give 1440 / 720 = 2, and no
  // input counts as an advance of one frame. An advance of 1441 still does without the lag
  // analysis, while 1442 needs it, which takes the block from 20 steps to 23.
  const Case cases[] = {
      {1440, true, false, 1.0f, 20},          {1441, true, false, 1440.0f / 1441.0f, 20},
      {1442, true, true, 1440.0f / 1442.0f, 23}, {2880, true, true, 0.5f, 23},
      {720, true, true, 2.0f, 23},            {0, false, false, 1440.0f, 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inputFrames);
    Handle s = make(2, 48000);
    std::vector<float> in = stereo_sine(3000, 440, 48000);
    std::vector<float> out(1440 * 2);
    // The first block after create starts from position -1: an advance of one frame.
    stretch_process(s.get(), in.data(), c.inputFrames, out.data(), 1440);
    EXPECT_TRUE(s->lagAnalysis);
    EXPECT_EQ(s->stretchRatio, 1440.0f);
    EXPECT_EQ(s->blockSteps, 23u);
    // The call covers a whole interval, by the end of which the block's steps have to be complete.
    EXPECT_EQ(s->stepsDone, s->blockSteps);

    stretch_process(s.get(), in.data(), c.inputFrames, out.data(), 1440);
    EXPECT_EQ(s->analyseInput, c.analyse);
    // The lag flag is compared only for a block that analyses input.
    if (c.analyse) {
      EXPECT_EQ(s->lagAnalysis, c.lag);
    }
    EXPECT_FLOAT_EQ(s->stretchRatio, c.ratio);
    EXPECT_EQ(s->blockSteps, c.steps);
    EXPECT_EQ(s->stepsDone, c.steps);
  }
}

TEST(StretchSchedule, SpreadWorkRunsStepsEvenlyOverTheInterval) {
  Handle s = make(2, 48000, 0, 1);
  std::vector<float> in = stereo_sine(1440, 440, 48000);
  std::vector<float> out(1440 * 2);
  // Gets the first block out of the way, since its advance of one frame would give it 23 steps
  // instead of 20.
  stretch_process(s.get(), in.data(), 1440, out.data(), 1440);
  struct Step {
    int32_t frames;
    uint64_t done;
  };
  // Frame by frame through the second block: 20 steps over 1440 frames.
  int32_t at = 0;
  // The expected counts follow frames * 21 / 1440 rounded down, with 20 as the most: 68 frames
  // give 0.99, 69 give 1.006 and 1372 give 20.008. The last step is thus done 68 frames before the
  // next block is due.
  for (Step st : {Step{1, 0}, Step{68, 0}, Step{69, 1}, Step{720, 10}, Step{1371, 19}, Step{1372, 20}, Step{1440, 20}}) {
    // The counter carries on from one expectation to the next, so each entry gives the total
    // frames since the block began.
    for (; at < st.frames; ++at) stretch_process(s.get(), in.data() + 2 * at, 1, out.data(), 1);
    EXPECT_EQ(s->blockSteps, 20u);
    EXPECT_EQ(s->stepsDone, st.done) << "after frame " << st.frames;
  }

  Handle whole = make(2, 48000, 0, 0);
  stretch_process(whole.get(), in.data(), 1440, out.data(), 1440);
  stretch_process(whole.get(), in.data(), 1, out.data(), 1);
  // Without spreading, a single output frame is enough to run the whole block.
  EXPECT_EQ(whole->stepsDone, whole->blockSteps);
}

// Blocks are due every interval of output however the calls cut it.
TEST(StretchSchedule, CallSizesDoNotChangeTheOutput) {
  std::vector<float> in = stereo_sine(48000, 440, 48000);
  std::vector<float> a, b;
  // Neither size divides the interval of 1440, so blocks also begin in the middle of calls.
  for (int32_t block : {128, 37}) {
    Handle s = make(2, 48000);
    // The first block has a ratio of 1440 and draws random distances, so both runs need the same
    // seed to be comparable.
    s->seed_random(5);
    (block == 128 ? a : b) = play(s.get(), in, 2, 1.0, 24000, block);
  }
  EXPECT_EQ(a, b);
}

TEST(StretchSchedule, NoOutputFramesStillTakesTheInput) {
  Handle s = make(2, 48000);
  std::vector<float> in = stereo_sine(100, 440, 48000);
  uint64_t pos = s->stft.inputWritePos;
  stretch_process(s.get(), in.data(), 100, nullptr, 0);
  // The history is a ring, so the write position wraps at its length.
  EXPECT_EQ(s->stft.inputWritePos, (pos + 100) % s->stft.historyLen);
  // The position is relative to the end of the input so far, so 100 more frames move it from -1 to
  // -101.
  EXPECT_EQ(s->lastBlockInputPos, -101);
  stretch_process(s.get(), in.data(), -5, nullptr, 0);  // a negative count is no input
  EXPECT_EQ(s->lastBlockInputPos, -101);
}

// Calls far from the deck's usual sizes: a huge jump in one call keeps only
// the newest frames, a near-stop stretches one frame over many.
TEST(StretchSchedule, ExtremeCallSizesStayFinite) {
  struct Case {
    int32_t in, out;
  };
  for (Case c : {Case{1000000, 128}, Case{1, 100000}, Case{0, 50000}, Case{128, 1}, Case{7201, 7201}}) {
    SCOPED_TRACE(testing::Message() << c.in << " in, " << c.out << " out");
    Handle s = make(2, 48000);
    std::vector<float> in = stereo_sine(size_t(c.in) + 1, 440, 48000), out(2 * size_t(c.out));
    for (int round = 0; round < 3; ++round) {
      stretch_process(s.get(), in.data(), c.in, out.data(), c.out);
      ASSERT_TRUE(all_finite(out));
    }
    if (c.in > 0) {
      // The newest frame lies one slot before the write position. Adding the length first keeps
      // the unsigned subtraction from wrapping when that position is 0.
      size_t newest = (s->stft.inputWritePos + s->stft.historyLen - 1) % s->stft.historyLen;
      EXPECT_EQ(s->stft.inputHistory[newest], in[2 * size_t(c.in - 1)]);
    }
  }
}

// Frames in the primed history, oldest first, for a ramp of `frames` frames.
std::vector<float> primed_left(TimeStretcher& s) {
  // Reads the first channel only. The length is added before n is taken away so that the index
  // stays non-negative near the start of the ring.
  size_t n = s.stft.blockLen + s.stft.interval, len = s.stft.historyLen;
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = s.stft.inputHistory[(s.stft.inputWritePos + len - n + i) % len];
  return v;
}

TEST(StretchSeek, PrimesTheNewestFramesOfOneFullHistory) {
  // 7264 is what the decks pass at 48000 Hz: 64 more than the 7200 used.
  for (int32_t frames : {7264, 7200, 1000, 0}) {
    SCOPED_TRACE(frames);
    Handle s = make(2, 48000);
    std::vector<float> ramp(size_t(frames) * 2);
    for (int32_t i = 0; i < frames; ++i) {
      // The ramp starts at 1, so its first frame can be told from the zeros that fill a short
      // history.
      ramp[2 * size_t(i)] = float(i + 1);
      ramp[2 * size_t(i) + 1] = -float(i + 1);
    }
    stretch_reset(s.get());
    stretch_seek(s.get(), ramp.data(), frames, 1.0);
    std::vector<float> got = primed_left(*s);
    const int32_t n = 7200;
    for (int32_t i = 0; i < n; ++i) {
      // With 7264 frames the first slot holds ramp frame 64, whose value is 65. With 1000 frames
      // the first 6200 slots have a negative index and must be zero.
      int32_t from = frames - n + i;  // the ramp frame that should sit here
      ASSERT_EQ(got[size_t(i)], from >= 0 ? float(from + 1) : 0.0f) << i;
    }
    EXPECT_TRUE(s->seekPending);
  }
}

TEST(StretchSeek, PlaybackRateSetsTheFirstBlocksRatio) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double rate;
    float ratio;
  };
  // The ratio is one over the rate, limited to the interval: 0.0001 would give 10000 and becomes
  // 1440. Zero, negative and NaN rates end at the same limit.
  for (Case c : {Case{1.0, 1.0f}, Case{2.0, 0.5f}, Case{0.5, 2.0f}, Case{0.0001, 1440.0f}, Case{0.0, 1440.0f},
                 Case{-1.0, 1440.0f}, Case{nan, 1440.0f}}) {
    SCOPED_TRACE(c.rate);
    Handle s = make(2, 48000);
    std::vector<float> pre = stereo_sine(7264, 440, 48000), out(256);
    stretch_reset(s.get());
    stretch_seek(s.get(), pre.data(), 7264, c.rate);
    EXPECT_EQ(s->seekStretch, c.ratio);
    stretch_process(s.get(), pre.data(), 128, out.data(), 128);
    EXPECT_EQ(s->stretchRatio, c.ratio);
    // Expected even at rate 1, where a running stretcher would do without the lag analysis.
    EXPECT_TRUE(s->lagAnalysis);
    // The first block uses up the pending seek, so its rate does not affect later blocks.
    EXPECT_FALSE(s->seekPending);
  }
}

TEST(StretchSeek, OnlyAudibleFramesEndASilence) {
  Handle s = make(2, 48000);
  std::vector<float> zeros(2 * 20000, 0.0f), out(2 * 128);
  // 100 calls of 128 frames make 12800 silent frames, more than the two blocks of 5760 after which
  // the pass-through takes over.
  for (int i = 0; i < 100; ++i) stretch_process(s.get(), zeros.data(), 128, out.data(), 128);
  ASSERT_FALSE(s->bandsLive);
  uint64_t silent = s->silentFrames;
  stretch_seek(s.get(), zeros.data(), 7264, 1.0);
  // A silent seek neither restarts the silence count nor adds its own frames to it.
  EXPECT_EQ(s->silentFrames, silent);
  EXPECT_FALSE(s->bandsLive);
  std::vector<float> sine = stereo_sine(7264, 440, 48000);
  stretch_seek(s.get(), sine.data(), 7264, 1.0);
  EXPECT_EQ(s->silentFrames, 0u);
  EXPECT_TRUE(s->bandsLive);
}

// After a reset the object plays exactly as a new one would.
TEST(StretchReset, PlaysLikeANewObject) {
  std::vector<float> noise(2 * 30000);
  std::mt19937 gen(9);
  std::uniform_real_distribution<float> d(-1, 1);
  for (float& x : noise) x = d(gen);
  std::vector<float> sine = stereo_sine(40000, 523.25, 48000, 0.5f, 0.3);
  std::vector<float> preroll(sine.begin(), sine.begin() + 2 * 7264);
  std::vector<float> rest(sine.begin() + 2 * 7264, sine.end());

  Handle fresh = make(2, 48000), used = make(2, 48000);
  // Leaves history, band phases and a running silence count behind for the reset to clear. 20000
  // output frames at 1.3 take 26000 of the 30000 noise frames.
  play(used.get(), noise, 2, 1.3, 20000);
  stretch_reset(used.get());
  EXPECT_EQ(used->framesSinceBlock, ~uint64_t{0});
  EXPECT_EQ(used->lastBlockInputPos, -1);
  EXPECT_EQ(used->silentFrames, 0u);
  EXPECT_FALSE(used->seekPending);
  for (const BandState& b : used->bandStates) ASSERT_EQ(b.output.re, 0.0f);

  std::vector<float> out[2];
  for (int i = 0; i < 2; ++i) {
    TimeStretcher* s = i == 0 ? fresh.get() : used.get();
    // Seek and playback both run at ratio 1, where no random distances are drawn, so the draws
    // made during the noise cannot make the two outputs differ.
    stretch_seek(s, preroll.data(), 7264, 1.0);
    out[i] = play(s, rest, 2, 1.0, 24000);
  }
  EXPECT_EQ(out[0], out[1]);
  // Guards against two equal but silent outputs: a sine of amplitude 0.5 has an RMS of about
  // 0.354.
  EXPECT_GT(rms(channel(out[0], 2, 0, 12000)), 0.3);
}

TEST(StretchReset, FirstBlockWithoutSeekAdvancesOneFrame) {
  Handle s = make(2, 48000);
  std::vector<float> sine = stereo_sine(20000, 440, 48000), out(2 * 128);
  play(s.get(), sine, 2, 1.0, 10000);
  stretch_reset(s.get());
  stretch_process(s.get(), sine.data(), 128, out.data(), 128);
  EXPECT_EQ(s->stretchRatio, 1440.0f);
  EXPECT_TRUE(s->lagAnalysis);
}

TEST(StretchSilence, SilenceInGivesSilenceOut) {
  // Speed 0 delivers no frames, so the silence count never grows and the block path itself must
  // give zeros. The other speeds go on into the pass-through.
  for (double speed : {0.0, 0.5, 1.0, 1.7, 4.0}) {
    SCOPED_TRACE(speed);
    Handle s = make(2, 48000);
    std::vector<float> y = play(s.get(), std::vector<float>(2 * 400000, 0.0f), 2, speed, 48000);
    for (float v : y) ASSERT_EQ(v, 0.0f);
  }
}

TEST(StretchSilence, LongSilencePassesInputThroughAndWipesTheBands) {
  Handle s = make(2, 48000);
  std::vector<float> sine = stereo_sine(20000, 440, 48000), out(2 * 128);
  play(s.get(), sine, 2, 1.0, 20000);
  // Without energy in the bands at this point, finding them empty later would prove nothing.
  ASSERT_TRUE(std::any_of(s->bandStates.begin(), s->bandStates.end(), [](const BandState& b) { return b.energy > 0; }));

  // Calls without input count as silent but add no frames.
  std::vector<float> zeros(2 * 128, 0.0f);
  stretch_process(s.get(), zeros.data(), 0, out.data(), 128);
  EXPECT_EQ(s->silentFrames, 0u);
  // Two blocks of 5760 frames, which 90 calls of 128 reach exactly.
  const uint64_t needed = 2 * 5760;
  while (s->silentFrames < needed) stretch_process(s.get(), zeros.data(), 128, out.data(), 128);
  // Reaching the count does not wipe the bands yet; that happens in the next silent call.
  EXPECT_TRUE(s->bandsLive);

  // Now input below the silence threshold, though not zero, comes straight
  // through, cyclically.
  std::vector<float> tiny(2 * 50);
  // Each sample has its own value, up to 1e-9, so a wrong order or swapped channels would show.
  for (size_t i = 0; i < tiny.size(); ++i) tiny[i] = 1e-11f * float(i + 1);
  stretch_process(s.get(), tiny.data(), 50, out.data(), 128);
  // 50 input frames fill 128 output frames by starting over: output frame 50 repeats input frame 0
  // and frame 127 takes input frame 27.
  for (size_t k = 0; k < 128; ++k) {
    ASSERT_EQ(out[2 * k], tiny[2 * (k % 50)]) << k;
    ASSERT_EQ(out[2 * k + 1], tiny[2 * (k % 50) + 1]) << k;
  }
  EXPECT_FALSE(s->bandsLive);
  EXPECT_EQ(s->framesSinceBlock, ~uint64_t{0});
  for (const BandState& b : s->bandStates) ASSERT_EQ(b.energy, 0.0f);

  // Filled with ones so that the zeros must have been written by the call and not left from
  // before.
  std::fill(out.begin(), out.end(), 1.0f);
  stretch_process(s.get(), zeros.data(), 0, out.data(), 128);
  for (float v : out) ASSERT_EQ(v, 0.0f);

  // Signal again: a block starts at the first output frame of the call.
  stretch_process(s.get(), sine.data(), 100, out.data(), 100);
  EXPECT_TRUE(s->bandsLive);
  EXPECT_EQ(s->silentFrames, 0u);
  // The block began at the first of the call's 100 output frames, so all of them count.
  EXPECT_EQ(s->framesSinceBlock, 100u);
}

// Non-finite samples are taken as 0: the output is what the same signal
// with zeros there gives, and it stays finite for any finite input too.
TEST(StretchBadInput, NonFiniteSamplesActAsZeros) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> clean = stereo_sine(60000, 440, 48000);
  std::vector<float> dirty = clean;
  // The step is odd, so the bad samples fall on the left and right channels in turn.
  for (size_t i = 0; i < clean.size(); i += 997) {
    clean[i] = 0.0f;
    dirty[i] = (i / 997) % 3 == 0 ? nan : (i / 997) % 3 == 1 ? inf : -inf;
  }
  // Whole calls of garbage, too.
  for (size_t i = 2 * 20000; i < 2 * 21000; ++i) {
    // These are frames 20000 to 20999. At speed 1.25 a call of 128 output frames takes 160 input
    // frames, so several calls in a row hold nothing but NaN.
    clean[i] = 0.0f;
    dirty[i] = nan;
  }
  std::vector<float> want, got;
  for (int i = 0; i < 2; ++i) {
    Handle s = make(2, 48000);
    // The first block draws random distances, so both runs start from the same seed.
    s->seed_random(11);
    (i == 0 ? want : got) = play(s.get(), i == 0 ? clean : dirty, 2, 1.25, 48000);
  }
  EXPECT_EQ(want, got);
  EXPECT_TRUE(all_finite(got));

  // The larger amplitudes overflow a float once squared, so energies can become infinite although
  // every input sample is finite.
  for (float huge : {1e3f, 1e12f, 1e30f, std::numeric_limits<float>::max()}) {
    SCOPED_TRACE(huge);
    Handle s = make(2, 48000);
    std::vector<float> loud = stereo_sine(60000, 440, 48000, huge);
    // Flipping the sign of single samples adds sharp jumps to the sine.
    for (size_t i = 0; i < loud.size(); i += 101) loud[i] = -loud[i];
    EXPECT_TRUE(all_finite(play(s.get(), loud, 2, 0.7, 48000)));
  }

  // Garbage during a long silence passes through as silence.
  Handle s = make(2, 48000);
  std::vector<float> garbage(2 * 128, nan), out(2 * 128);
  // 200 calls bring 25600 frames, so the output is checked both before and after the pass-through
  // begins at 11520.
  for (int i = 0; i < 200; ++i) stretch_process(s.get(), garbage.data(), 128, out.data(), 128);
  for (float v : out) ASSERT_EQ(v, 0.0f);
}

}  // namespace
}  // namespace vt::ts::test
