#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "vt-audio/mixer/mixer.h"

using namespace vt::audio;

namespace {

// Adds a constant to every sample; finishes after `blocks` renders (never when
// negative). Notes the thread that destroys it.
struct ConstSource final : SignalSource {
  ConstSource(float v, int blocks, std::atomic<std::thread::id>* freed_on = nullptr)
      : value(v), left(blocks), freed_on(freed_on) {}
  ~ConstSource() override {
    // Tests compare this with a default thread id to see that the source still exists, and with
    // their own id to see that they freed it.
    if (freed_on) freed_on->store(std::this_thread::get_id());
  }
  // The return value says whether the source goes on. The samples are added first, so a source
  // made with 1 block is heard once and returns false from that same call. A negative count isn't
  // decremented and can't run out.
  bool render(std::span<float> buf, uint32_t) override {
    for (float& s : buf) s += value;
    return left < 0 || --left > 0;
  }
  float value;
  int left;
  std::atomic<std::thread::id>* freed_on;
};

struct Block {
  // Both buses are interleaved stereo, so sample i belongs to frame i / 2.
  std::vector<float> master, cue;
  explicit Block(size_t frames) : master(2 * frames), cue(2 * frames) {}
};

Block render(Mixer& m, size_t frames, uint32_t rate = 48000) {
  Block b(frames);
  render_mix(m, b.master, b.cue, rate);
  return b;
}

// fake_clock is a plain function and can carry no state, so its time lives here. The value stays
// from one test to the next.
std::atomic<uint64_t> g_now_us{0};
uint64_t fake_clock() { return g_now_us.load(); }

struct ChunkCall {
  size_t samples;
  uint64_t audible_us;
  double start_s, frame_s;
  uint32_t rate;
};

// Decks that add 0.25 to the master bus and record every chunk and command.
struct RecordingDecks final : Decks {
  RecordingDecks() : Decks(std::make_shared<DeckReports>()) {}
  // Keeping the moved command also keeps what it owns alive, so a released track means that its
  // command didn't get here.
  void apply_command(MixerCommand&& c) override {
    codes.push_back(c.code);
    kept.push_back(std::move(c));
  }
  void render(std::span<float> master, std::span<float>, uint32_t rate, uint64_t audible_us, double start_s,
              double frame_s) override {
    for (float& s : master) s += 0.25f;
    // `samples` counts both channels and is twice the number of frames in the chunk.
    calls.push_back({master.size(), audible_us, start_s, frame_s, rate});
  }
  void set_sample_rate(uint32_t) override {}
  std::vector<uint64_t> codes;
  std::vector<MixerCommand> kept;
  std::vector<ChunkCall> calls;
};

// A mixer with recording decks and the fake clock. `decks` points into the object that the mixer
// owns, so it is valid as long as the mixer holds those decks.
struct MainMixer {
  MixerParts parts = create_mixer();
  RecordingDecks* decks;
  MainMixer() {
    auto d = std::make_unique<RecordingDecks>();
    decks = d.get();
    parts.mixer->decks = std::move(d);
    parts.mixer->clock_us = &fake_clock;
  }
  Mixer& m() { return *parts.mixer; }
  MixerHandle& h() { return *parts.handle; }
};

}  // namespace

TEST(MixerCommands, FullRingRefusesAndReleasesWhatTheCommandOwns) {
  auto parts = create_mixer();
  // The ring holds 1024 commands, and nothing is rendered here, so the next push finds it full.
  for (int i = 0; i < 1024; ++i) ASSERT_TRUE(push_mixer_command(*parts.handle, MixerCommand::remove_source(i)));
  auto track = std::make_shared<TrackAudio>();
  std::weak_ptr<TrackAudio> watch = track;
  EXPECT_FALSE(push_mixer_command(*parts.handle, MixerCommand::for_deck(cmd::kLoad, 0, 0.0, std::move(track))));
  // The track was moved into the refused command; the weak pointer shows that the failed push
  // destroyed it rather than leaving it with the caller.
  EXPECT_TRUE(watch.expired());
  // Applying the waiting commands empties the ring without rendering, so a push succeeds again.
  drain_deck_commands(*parts.mixer);
  EXPECT_TRUE(push_mixer_command(*parts.handle, MixerCommand::remove_source(1)));
}

TEST(MixerCommands, DroppingAMixerReleasesCommandsStillWaiting) {
  auto track = std::make_shared<TrackAudio>();
  std::weak_ptr<TrackAudio> watch = track;
  {
    auto parts = create_mixer();
    ASSERT_TRUE(push_mixer_command(*parts.handle, MixerCommand::for_deck(cmd::kLoad, 1, 0.0, std::move(track))));
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
}

TEST(MixerCommands, DeckCommandsWithoutDecksOrBeyondTheLastDeckAreReleased) {
  MainMixer mm;
  auto no_decks = create_mixer();
  auto a = std::make_shared<TrackAudio>(), b = std::make_shared<TrackAudio>();
  auto s = std::make_shared<SamplerSample>();
  std::weak_ptr<TrackAudio> wa = a, wb = b;
  std::weak_ptr<SamplerSample> ws = s;
  ASSERT_TRUE(push_mixer_command(*no_decks.handle, MixerCommand::for_deck(cmd::kLoad, 0, 0.0, std::move(a))));
  ASSERT_TRUE(push_mixer_command(*no_decks.handle, MixerCommand::sampler({sampler_op::kLoad, false, 3, 0, 0}, s)));
  ASSERT_TRUE(push_mixer_command(mm.h(), MixerCommand::for_deck(cmd::kLoad, 4, 0.0, std::move(b))));
  // The sampler command was given a copy, so the test has to drop its own reference before the
  // weak pointer can tell whether the mixer let go.
  s.reset();
  drain_deck_commands(*no_decks.mixer);
  drain_deck_commands(mm.m());
  EXPECT_TRUE(wa.expired());
  EXPECT_TRUE(wb.expired());
  EXPECT_TRUE(ws.expired());
  // Deck 4 is past the last deck, 3. Its command has to be dropped by the mixer before it reaches
  // the decks.
  EXPECT_TRUE(mm.decks->codes.empty());
}

TEST(MixerCommands, DecksReceiveDeckAndLevelCodesInOrder) {
  MainMixer mm;
  ASSERT_TRUE(push_mixer_command(mm.h(), MixerCommand::for_deck(5, 3, uint8_t(0))));
  ASSERT_TRUE(push_mixer_command(mm.h(), MixerCommand::master_levels({0.85f, 1, 0.5f, 1, false})));
  ASSERT_TRUE(push_mixer_command(mm.h(), MixerCommand::remove_source(9)));
  ASSERT_TRUE(push_mixer_command(mm.h(), MixerCommand::pause_all_decks()));
  ASSERT_TRUE(push_mixer_command(mm.h(), MixerCommand::sampler({sampler_op::kTrigger, false, 1, 2, 0})));
  drain_deck_commands(mm.m());
  // Levels, pause and sampler commands arrive as 25, 26 and 27 in the order pushed. The source
  // removal between them is missing because the mixer handles that one itself.
  EXPECT_EQ(mm.decks->codes, (std::vector<uint64_t>{5, 25, 26, 27}));
}

TEST(MixerCommands, CommandFromAnotherThreadIsHeardAtTheNextBlock) {
  auto parts = create_mixer();
  std::thread sender([&] {
    EXPECT_TRUE(push_mixer_command(*parts.handle, MixerCommand::add_source(std::make_unique<ConstSource>(0.5f, -1), 1,
                                                                           1.0f, false)));
  });
  // The join makes sure that the command is in the ring before the render looks for it.
  sender.join();
  Block b = render(*parts.mixer, 64);
  EXPECT_FLOAT_EQ(b.master[0], 0.5f);
  EXPECT_FLOAT_EQ(b.master[127], 0.5f);
  EXPECT_FLOAT_EQ(b.cue[0], 0.0f);
}

TEST(MixerSources, RetiredSourcesAreFreedByTheDrainNotTheAudioThread) {
  auto parts = create_mixer();
  std::atomic<std::thread::id> finished_freed{}, removed_freed{};
  ASSERT_TRUE(push_mixer_command(*parts.handle, MixerCommand::add_source(
                                                    std::make_unique<ConstSource>(0.1f, 1, &finished_freed), 1, 1, false)));
  ASSERT_TRUE(push_mixer_command(*parts.handle, MixerCommand::add_source(
                                                    std::make_unique<ConstSource>(0.2f, -1, &removed_freed), 2, 1, true)));
  std::vector<Block> blocks;
  std::thread audio([&] {
    blocks.push_back(render(*parts.mixer, 32));  // source 1 plays this block, then finishes
    EXPECT_TRUE(push_mixer_command(*parts.handle, MixerCommand::remove_source(2)));
    blocks.push_back(render(*parts.mixer, 32));
  });
  audio.join();
  // Source 1 plays on the master bus and source 2 on the cue bus, chosen by the last argument of
  // add_source, so the two can be told apart.
  EXPECT_FLOAT_EQ(blocks[0].master[0], 0.1f) << "a source that ends is heard in its last block";
  EXPECT_FLOAT_EQ(blocks[0].cue[0], 0.2f);
  EXPECT_FLOAT_EQ(blocks[1].master[0], 0.0f);
  EXPECT_FLOAT_EQ(blocks[1].cue[0], 0.0f);
  // The audio thread has ended by now, and still neither destructor has run: the finished and the
  // removed source both wait in the retired ring until this thread drains it.
  EXPECT_EQ(finished_freed.load(), std::thread::id{}) << "nothing freed until drained";
  EXPECT_EQ(removed_freed.load(), std::thread::id{});
  drain_mixer_retired(*parts.handle);
  EXPECT_EQ(finished_freed.load(), std::this_thread::get_id());
  EXPECT_EQ(removed_freed.load(), std::this_thread::get_id());
}

TEST(MixerSources, RemoveGainAndPauseActOnTheirIdOnly) {
  auto parts = create_mixer();
  auto& h = *parts.handle;
  // Each source adds its own id, so the sum tells which ones play: 1 + 2 + 3 = 6, without 2 it is
  // 4, and with 2 back and 1 gone it is 5.
  for (uint64_t id : {1, 2, 3})
    ASSERT_TRUE(push_mixer_command(h, MixerCommand::add_source(std::make_unique<ConstSource>(float(id), -1), id, 1, false)));
  ASSERT_TRUE(push_mixer_command(h, MixerCommand::remove_source(99)));  // not playing: nothing changes
  EXPECT_FLOAT_EQ(render(*parts.mixer, 8).master[0], 6.0f);
  ASSERT_TRUE(push_mixer_command(h, MixerCommand::pause_source(2, true)));
  EXPECT_FLOAT_EQ(render(*parts.mixer, 8).master[0], 4.0f);
  ASSERT_TRUE(push_mixer_command(h, MixerCommand::remove_source(1)));
  ASSERT_TRUE(push_mixer_command(h, MixerCommand::pause_source(2, false)));
  EXPECT_FLOAT_EQ(render(*parts.mixer, 8).master[0], 5.0f);
  // A paused source stays in the list, so just the removed one is missing.
  EXPECT_EQ(parts.mixer->sources.size(), 2u);
}

TEST(MixerSources, GainChangesRampAcrossTheNextChunk) {
  auto parts = create_mixer();
  ASSERT_TRUE(push_mixer_command(*parts.handle, MixerCommand::add_source(std::make_unique<ConstSource>(1, -1), 7, 1, false)));
  ASSERT_TRUE(push_mixer_command(*parts.handle, MixerCommand::source_gain(7, 0.0f)));
  Block b = render(*parts.mixer, 4);
  // Frame i gets 1 + (i + 1) * (0 - 1) / 4.
  EXPECT_EQ(b.master, (std::vector<float>{0.75f, 0.75f, 0.5f, 0.5f, 0.25f, 0.25f, 0.0f, 0.0f}));
  EXPECT_EQ(render(*parts.mixer, 2).master, (std::vector<float>(4, 0.0f)));
  ASSERT_TRUE(push_mixer_command(*parts.handle, MixerCommand::source_gain(7, 0.5f)));
  // This block holds the ramp from 0 to 0.5 and is thrown away; the next one must be level
  // throughout.
  render(*parts.mixer, 2);
  EXPECT_EQ(render(*parts.mixer, 2).master, (std::vector<float>(4, 0.5f))) << "constant gain after the ramp";
}

// A product too small for a normal float: zero only while denormals flush.
float tiny_product() {
  // 1e-40 lies below the smallest normal float, about 1.2e-38. Volatile keeps the compiler from
  // working out the product in advance, when the thread's flush mode would have no effect.
  volatile float a = 1e-30f, b = 1e-10f;
  return a * b;
}

// Notes whether denormals flushed while it rendered.
struct DenormalProbe final : SignalSource {
  bool* flushed;
  explicit DenormalProbe(bool* f) : flushed(f) {}
  bool render(std::span<float>, uint32_t) override {
    *flushed = tiny_product() == 0.0f;
    return true;
  }
};

TEST(MixerRender, DenormalsFlushWhileABlockRendersAndTheCallersModeComesBack) {
  ASSERT_NE(tiny_product(), 0.0f) << "the test thread keeps denormals";
  auto parts = create_mixer();
  bool flushed = false;
  ASSERT_TRUE(push_mixer_command(*parts.handle, MixerCommand::add_source(std::make_unique<DenormalProbe>(&flushed), 1, 1, false)));
  render(*parts.mixer, 4);
  EXPECT_TRUE(flushed);
  // The mode belongs to the calling thread, so the render has to restore it or the caller's later
  // arithmetic would change.
  EXPECT_NE(tiny_product(), 0.0f);
}

TEST(MixerRender, DecksRenderInChunksWithTheirHearingTimes) {
  MainMixer mm;
  mm.m().output_time_us = 5'000'000;
  g_now_us = 1'000'000;
  ASSERT_TRUE(push_mixer_command(mm.h(), MixerCommand::add_source(std::make_unique<ConstSource>(0.5f, -1), 1, 1, false)));
  Block b = render(mm.m(), 20000, 44100);
  ASSERT_EQ(mm.decks->calls.size(), 3u);
  // A block is cut into chunks of up to 8192 frames: 20000 = 8192 + 8192 + 3616, doubled here for
  // stereo.
  const size_t sizes[] = {16384, 16384, 7232};
  // Each time is worked out from the start of the block: 16384 frames are 371519 µs, while adding
  // the rounded 185759 twice would give 371518. Hearing times build on output_time_us, whereas
  // start_s builds on the clock's 1.0 s.
  const uint64_t times[] = {5'000'000, 5'000'000 + 8192ull * 1'000'000 / 44100, 5'000'000 + 16384ull * 1'000'000 / 44100};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(mm.decks->calls[i].samples, sizes[i]);
    EXPECT_EQ(mm.decks->calls[i].audible_us, times[i]);
    EXPECT_EQ(mm.decks->calls[i].rate, 44100u);
    EXPECT_DOUBLE_EQ(mm.decks->calls[i].start_s, 1.0 + i * 8192.0 / 44100.0);
  }
  EXPECT_FLOAT_EQ(b.master.front(), 0.75f) << "decks and source both heard";
  EXPECT_FLOAT_EQ(b.master.back(), 0.75f);
}

TEST(MixerRender, BlockClockSmoothsTheDeviceWakeUps) {
  struct Case {
    const char* what;
    uint32_t rate;
    size_t frames;
    uint64_t second_call_us;  // first call at 1 s
    double step;              // frame length the second block gets
    double start;             // its start time
  };
  // The second block is expected 480 / 48000 = 0.01 s after the first. Being 1 ms off is 10 % of
  // that, so the frame length is held to a 0.5 % change and the start stays at 1.01. At rate 0 the
  // next block is due 480 s later, so a call after 0.05 s is far off and restarts the clock.
  const Case cases[] = {
      {"on time", 48000, 480, 1'010'000, 1.0 / 48000, 1.01},
      {"1 ms late clamps to +0.5 %", 48000, 480, 1'011'000, 1.005 / 48000, 1.01},
      {"1 ms early clamps to -0.5 %", 48000, 480, 1'009'000, 0.995 / 48000, 1.01},
      {"0.2 s away restarts the clock", 48000, 480, 1'210'000, 1.0 / 48000, 1.21},
      {"rate 0 counts as 1 Hz", 0, 480, 1'050'000, 1.0, 1.05},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MainMixer mm;
    g_now_us = 1'000'000;
    render(mm.m(), c.frames, c.rate);
    g_now_us = c.second_call_us;
    render(mm.m(), c.frames, c.rate);
    ASSERT_EQ(mm.decks->calls.size(), 2u);
    EXPECT_DOUBLE_EQ(mm.decks->calls[0].frame_s, c.rate ? 1.0 / c.rate : 1.0);
    EXPECT_DOUBLE_EQ(mm.decks->calls[1].frame_s, c.step);
    EXPECT_NEAR(mm.decks->calls[1].start_s, c.start, 1e-9);
  }
}

TEST(MixerRender, JitterCountersCountOnTimeCallsOnly) {
  MainMixer mm;
  DeckReports& r = mm.decks->reports();
  g_now_us = 1'000'000;
  render(mm.m(), 480);
  g_now_us = 1'010'250;  // 250 us late
  render(mm.m(), 480);
  g_now_us = 1'020'250;  // on time
  render(mm.m(), 480);
  g_now_us = 2'000'000;  // far off: not counted
  render(mm.m(), 480);
  // Lateness is measured from the previous call plus one block: 1'010'250 + 10'000 = 1'020'250, so
  // the third call adds a count but no time. The fourth is far off and changes neither the
  // counters nor the peak.
  EXPECT_EQ(r.clock_jitter_count.load(), 2u);
  EXPECT_EQ(r.clock_jitter_sum_us.load(), 250u);
  // The peak decays by 2^(-480/48000) per block: 250 -> 248.
  EXPECT_EQ(r.clock_jitter_peak_us.load(), 248u);
}

TEST(MixerRender, MetersHoldPeaksAndDecayInAThirdOfASecond) {
  auto parts = create_mixer();
  ASSERT_TRUE(push_mixer_command(*parts.handle, MixerCommand::add_source(std::make_unique<ConstSource>(-1.0f, 1), 1, 1, false)));
  ASSERT_TRUE(push_mixer_command(*parts.handle, MixerCommand::add_source(std::make_unique<ConstSource>(NAN, 2), 2, 1, true)));
  render(*parts.mixer, 480);
  EXPECT_FLOAT_EQ(parts.handle->meters->master_peak.load(), 1.0f);
  EXPECT_FLOAT_EQ(parts.handle->meters->headphone_peak.load(), 0.0f) << "NaN never raises a peak";
  render(*parts.mixer, 480);
  // The first source ends after one block, so the second is silent and shows the decay alone. The
  // level halves every 0.3 s, and 480 frames are 1/30 of that: 2^(-1/30) = 0.977.
  EXPECT_NEAR(parts.handle->meters->master_peak.load(), std::exp2(-480.0 / (0.3 * 48000)), 1e-6);
  EXPECT_NEAR(parts.handle->meters->master_peak.load(), 0.9772, 1e-4);
}

TEST(MixerRender, BusGainsScaleTheFinishedBuses) {
  auto parts = create_mixer();
  auto& h = *parts.handle;
  ASSERT_TRUE(push_mixer_command(h, MixerCommand::add_source(std::make_unique<ConstSource>(0.5f, -1), 1, 1, false)));
  ASSERT_TRUE(push_mixer_command(h, MixerCommand::add_source(std::make_unique<ConstSource>(0.5f, -1), 2, 1, true)));
  ASSERT_TRUE(push_mixer_command(h, MixerCommand::bus_gain(Bus::master, 0.5f)));
  ASSERT_TRUE(push_mixer_command(h, MixerCommand::bus_gain(Bus::cue, 2.0f)));
  Block b = render(*parts.mixer, 16);
  // Sample 3 is in the second of 16 frames and already has the full gain, so these gains aren't
  // spread over the block as source gains are.
  EXPECT_FLOAT_EQ(b.master[3], 0.25f);
  EXPECT_FLOAT_EQ(b.cue[3], 1.0f);
  EXPECT_FLOAT_EQ(parts.handle->meters->master_peak.load(), 0.25f) << "meters see the gain";
}

TEST(MixerRender, NoInfinityOrNaNLeavesTheMixer) {
  for (float bad : {INFINITY, -INFINITY, NAN}) {
    SCOPED_TRACE(bad);
    auto parts = create_mixer();
    auto& h = *parts.handle;
    ASSERT_TRUE(push_mixer_command(h, MixerCommand::add_source(std::make_unique<ConstSource>(bad, 1), 1, 1, false)));
    ASSERT_TRUE(push_mixer_command(h, MixerCommand::add_source(std::make_unique<ConstSource>(bad, 1), 2, 1, true)));
    ASSERT_TRUE(push_mixer_command(h, MixerCommand::add_source(std::make_unique<ConstSource>(0.5f, -1), 3, 1, false)));
    Block b = render(*parts.mixer, 64);
    for (size_t i = 0; i < b.master.size(); ++i) {
      // The block with the bad source may hold any finite value; the exact level is checked once
      // that source is gone.
      ASSERT_TRUE(std::isfinite(b.master[i])) << i;
      ASSERT_TRUE(std::isfinite(b.cue[i])) << i;
    }
    b = render(*parts.mixer, 64);
    EXPECT_FLOAT_EQ(b.master[5], 0.5f) << "the sound goes on once the bad source has ended";
  }
}

namespace {
// The reading side of a recorder tap: the consumer ends of both rings, plus the shared state with
// the arm switch, drop counter and peaks. The mixer gets the producer ends and shares that state.
struct TapReader {
  SpscConsumer<float> samples;
  SpscConsumer<TapBlock> blocks;
  std::shared_ptr<RecorderTap> tap = std::make_shared<RecorderTap>();
};
// `sample_room` counts single samples, two per frame, while `block_room` counts block entries. The
// writer moves into the command, so the mixer owns it from then on.
TapReader install_tap(MixerHandle& h, uint64_t sample_room, uint64_t block_room) {
  auto s = make_spsc_ring<float>(sample_room);
  auto b = make_spsc_ring<TapBlock>(block_room);
  TapReader r{std::move(s.consumer), std::move(b.consumer)};
  auto w = std::make_unique<RecorderTapWriter>(RecorderTapWriter{std::move(s.producer), std::move(b.producer), r.tap});
  EXPECT_TRUE(push_mixer_command(h, MixerCommand::install_tap(std::move(w))));
  return r;
}
}  // namespace

TEST(MixerTap, FeedsArmedBlocksAndCountsWhatDoesNotFit) {
  auto parts = create_mixer();
  auto& h = *parts.handle;
  ASSERT_TRUE(push_mixer_command(h, MixerCommand::add_source(std::make_unique<ConstSource>(0.5f, -1), 1, 1, false)));
  TapReader r = install_tap(h, 24, 3);
  parts.mixer->output_time_us = 777;

  // This render also takes in the install command, so the tap is in place before it is armed.
  render(*parts.mixer, 8);  // not armed: nothing
  EXPECT_EQ(r.blocks.held(), 0u);

  r.tap->armed = 1;
  render(*parts.mixer, 8);  // 16 samples fit
  render(*parts.mixer, 8);  // 16 more do not (8 free): dropped block
  auto first = r.blocks.pop(), second = r.blocks.pop();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->output_time_us, 777u);
  EXPECT_EQ(first->frames, 8u);
  EXPECT_EQ(first->sample_rate, 48000u);
  EXPECT_EQ(first->dropped, 0);
  // A block is dropped whole, not cut to the 8 free samples, but its entry is still written with
  // the dropped mark, so a reader can see where the gap lies.
  EXPECT_EQ(second->dropped, 1);
  EXPECT_EQ(r.tap->dropped_frames.load(), 8u);
  EXPECT_FLOAT_EQ(r.tap->left_peak.load(), 0.5f);
  EXPECT_FLOAT_EQ(r.tap->right_peak.load(), 0.5f);
  std::vector<float> got(24);
  EXPECT_EQ(r.samples.read(got), 16u);
  EXPECT_FLOAT_EQ(got[15], 0.5f);

  // A full block ring: nothing written, frames counted.
  r.tap->dropped_frames = 0;
  render(*parts.mixer, 4);
  render(*parts.mixer, 4);
  render(*parts.mixer, 4);
  render(*parts.mixer, 4);
  // Three blocks of 8 samples use up the 24 samples and the 3 entries. The fourth can't even leave
  // a dropped mark, so just the counter tells of its 4 frames.
  EXPECT_EQ(r.blocks.held(), 3u);
  EXPECT_EQ(r.tap->dropped_frames.load(), 4u);
}

TEST(MixerTap, TheFirstTapStaysAndALaterOneIsFreedOffTheAudioThread) {
  auto parts = create_mixer();
  TapReader first = install_tap(*parts.handle, 64, 4);
  TapReader second = install_tap(*parts.handle, 64, 4);
  std::weak_ptr<RecorderTap> second_tap = second.tap;
  // With the test's own reference gone, the writer inside the mixer is what keeps the second tap's
  // state alive.
  second.tap.reset();
  first.tap->armed = 1;
  render(*parts.mixer, 4);
  EXPECT_EQ(first.blocks.held(), 1u);
  EXPECT_FALSE(second_tap.expired()) << "kept until drained";
  drain_mixer_retired(*parts.handle);
  EXPECT_TRUE(second_tap.expired());
}

TEST(DeckReturnRings, DrainReleasesEverythingAndCopesWithEmptyRings) {
  auto tracks = make_spsc_ring<std::shared_ptr<TrackAudio>>(kRetiredTrackCapacity);
  auto samples = make_spsc_ring<std::shared_ptr<SamplerSample>>(kRetiredSampleCapacity);
  DecksHandle h;
  h.retired_tracks = std::move(tracks.consumer);
  h.retired_samples = std::move(samples.consumer);
  // Both rings are still empty here, which the drain has to accept without waiting.
  drain_deck_retired(h);
  auto t = std::make_shared<TrackAudio>();
  std::weak_ptr<TrackAudio> wt = t;
  ASSERT_TRUE(tracks.producer.push(std::move(t)));
  drain_deck_retired(h);
  EXPECT_TRUE(wt.expired());
}

TEST(MixerThreads, SendersRendererAndDrainerRunTogether) {
  // Two senders add and remove their own sources while the audio thread
  // renders and a supervisor drains what comes back; every source ends freed.
  auto parts = create_mixer();
  std::atomic<int> alive{0};
  // `alive` goes up and down with construction and destruction, so it covers sources waiting in
  // either ring as well as those playing.
  struct Counted final : SignalSource {
    std::atomic<int>& alive;
    explicit Counted(std::atomic<int>& a) : alive(a) { ++alive; }
    ~Counted() override { --alive; }
    bool render(std::span<float> buf, uint32_t) override {
      buf[0] += 1.0f;
      return true;
    }
  };
  std::atomic<bool> stop{false};
  std::thread audio([&] {
    std::vector<float> master(256), cue(256);
    while (!stop.load()) render_mix(*parts.mixer, master, cue, 48000);
    // `stop` is set after both senders have ended, so all their commands are in the ring by then.
    // The loop may have rendered before the last of them arrived; this extra block picks those up.
    render_mix(*parts.mixer, master, cue, 48000);  // takes the last removals
  });
  std::thread watch([&] {
    while (!stop.load()) drain_mixer_retired(*parts.handle);
  });
  auto sender = [&](uint64_t base) {
    for (uint64_t i = 0; i < 2000; ++i) {
      // Fewer objects in flight than the retired ring holds: a full ring
      // would let sources go unfreed by design.
      while (alive.load() > 500) std::this_thread::yield();
      // A refused push destroys its command along with the source, so each try makes a new source
      // and the count stays right. The add goes in before its removal, so the mixer meets the two
      // in that order.
      while (!push_mixer_command(*parts.handle, MixerCommand::add_source(std::make_unique<Counted>(alive), base + i, 1, false))) {
        std::this_thread::yield();
      }
      while (!push_mixer_command(*parts.handle, MixerCommand::remove_source(base + i))) std::this_thread::yield();
    }
  };
  // Ids start a million apart, so with 2000 sources per sender neither can remove one of the
  // other's.
  std::thread a(sender, 0), b(sender, 1'000'000);
  a.join();
  b.join();
  stop = true;
  audio.join();
  watch.join();
  // The watcher has been joined, so just one thread takes from the retired ring at a time. This
  // drain frees what the last render gave back after the watcher stopped.
  drain_mixer_retired(*parts.handle);
  EXPECT_TRUE(parts.mixer->sources.empty());
  EXPECT_EQ(alive.load(), 0);
}
