// The audio thread's rules checked directly: a block render with decks,
// sources, a removal and an armed recorder tap allocates and frees nothing;
// only growing the source list past its reserved room may allocate.
//
// The counting operator new/delete below pair malloc with free themselves;
// GCC cannot see that once they are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "os/audio.h"
#include "os/audio_alsa.h"
#include "os/unicode.h"
#include "vt-audio/decks/deck.h"
#include "vt-audio/engine/engine.h"
#include "vt-audio/fx/fx_rack.h"
#include "vt-audio/mixer/sampler.h"

#if !defined(__SANITIZE_THREAD__)

namespace {
// Counting is kept per thread and switched on only by Counted, so the new and delete calls of
// other threads never reach these numbers. Each test sets up its objects first, then counts while
// its own thread does the work of the audio thread.
thread_local bool t_counting = false;
thread_local int t_allocations = 0;
thread_local int t_frees = 0;
}  // namespace

// Replaces the global operator for the whole test program, so library code is counted as well.
// malloc(0) may return null, which operator new must not do, so a size of 0 asks for one byte.
void* operator new(std::size_t n) {
  if (t_counting) ++t_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  // Deleting null is legal and releases nothing, so it is not counted as a free.
  if (p && t_counting) ++t_frees;
  std::free(p);
}
// The sized form forwards to the plain one, so a free is counted in one place and only once.
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

using namespace vt::audio;

namespace {

// A source that adds 0.1 to each sample and answers whether it goes on. A negative count plays
// without end. With 2, the first render leaves 1 and returns true; the second leaves 0 and returns
// false, so the source ends with its second block.
struct Tone final : SignalSource {
  int left;
  explicit Tone(int blocks) : left(blocks) {}
  bool render(std::span<float> buf, uint32_t) override {
    for (float& s : buf) s += 0.1f;
    return left < 0 || --left > 0;
  }
};

// Counts for the length of a scope. The numbers are zeroed before counting starts and kept when it
// stops, so they can still be read afterwards.
struct Counted {
  Counted() {
    t_allocations = t_frees = 0;
    t_counting = true;
  }
  ~Counted() { t_counting = false; }
};

}  // namespace

TEST(RealTime, BlockRenderNeitherAllocatesNorFrees) {
  auto dir = std::filesystem::temp_directory_path() / "vt-rt-none";
  AudioEngine engine = create_audio_engine(dir / "audio.json");
  // The mixer is moved out of the engine so that this thread can render it directly; commands
  // still go through the handle the engine keeps.
  std::unique_ptr<Mixer> mixer = std::move(engine.lock()->parked_mixer);
  MixerHandle& handle = *engine.lock()->mixer_handle;

  auto samples = make_spsc_ring<float>(kTapSampleCapacity);
  auto blocks = make_spsc_ring<TapBlock>(kTapBlockCapacity);
  auto tap = std::make_shared<RecorderTap>();
  // Armed before the first render, so each of the three blocks leaves one entry in the tap's block
  // ring, as checked at the end.
  tap->armed = 1;
  ASSERT_TRUE(push_mixer_command(handle, MixerCommand::install_tap(std::make_unique<RecorderTapWriter>(
                                             RecorderTapWriter{std::move(samples.producer), std::move(blocks.producer), tap}))));
  // Only id 1 is finite: it ends during the second of the three blocks. The sources are allocated
  // here, before counting starts.
  for (uint64_t id = 1; id <= 8; ++id)
    ASSERT_TRUE(push_mixer_command(handle, MixerCommand::add_source(std::make_unique<Tone>(id == 1 ? 2 : -1), id, 0.5f, id % 2)));
  ASSERT_TRUE(push_mixer_command(handle, MixerCommand::remove_source(3)));
  ASSERT_TRUE(push_mixer_command(handle, MixerCommand::source_gain(4, 0.0f)));
  ASSERT_TRUE(push_mixer_command(handle, MixerCommand::for_deck(cmd::kLoad, 0, 0.0, std::make_shared<TrackAudio>())));
  ASSERT_TRUE(push_mixer_command(handle, MixerCommand::bus_gain(Bus::master, 0.7f)));

  std::vector<float> master(2 * 20000), cue(2 * 20000);
  {
    Counted counted;
    // The middle block is far larger than the first, so a work buffer that grew to fit it would
    // show up as an allocation.
    for (size_t frames : {480, 20000, 128}) {
      render_mix(*mixer, std::span<float>(master.data(), 2 * frames), std::span<float>(cue.data(), 2 * frames), 48000);
    }
    EXPECT_EQ(t_allocations, 0);
    EXPECT_EQ(t_frees, 0);
  }
  EXPECT_EQ(blocks.consumer.held(), 3u);
  // Eight were added; id 3 was removed by command and id 1 ran out, which leaves 6.
  EXPECT_EQ(mixer->sources.size(), 6u) << "one removed, one finished";

  // What the render handed back is released here, on this thread and after counting has stopped.
  drain_mixer_retired(handle);
  drain_deck_retired(engine.lock()->decks_handle);
}

TEST(RealTime, PlayingDecksWithStemsLoopsAndPadsNeitherAllocateNorFree) {
  auto dir = std::filesystem::temp_directory_path() / "vt-rt-decks";
  AudioEngine engine = create_audio_engine(dir / "audio.json");
  std::unique_ptr<Mixer> mixer = std::move(engine.lock()->parked_mixer);
  MixerHandle& handle = *engine.lock()->mixer_handle;
  auto song = [](uint64_t frames) {
    auto t = TrackAudio::make(44100, frames, frames);
    // A repeatable, noise-like pattern: the product is cut to its low 32 bits, so i = 1 gives
    // 2654435761 and i = 2 wraps to 1013904226.
    for (uint64_t i = 0; i < frames; ++i) t->frames[i] = static_cast<uint32_t>(i * 2654435761u);
    // The track is marked as fully decoded, so no decoder thread is needed.
    t->decoded.store(frames);
    t->finished.store(true);
    return t;
  };
  auto stems = std::make_shared<DeckStems>();
  for (auto& s : stems->stems) s = song(44100);
  stems->frames.fill(44100);
  auto pad = std::make_shared<SamplerSample>();
  pad->sample_rate = 44100;
  pad->samples.assign(2 * 4000, 0.1f);
  for (uint8_t d = 0; d < 4; ++d) {
    ASSERT_TRUE(push_mixer_command(handle, MixerCommand::for_deck(deck_cmd::kLoad, d, LoadPayload{0.5, 9}, song(88200))));
    ASSERT_TRUE(push_mixer_command(handle, MixerCommand::for_deck(deck_cmd::kLoop, d, LoopPayload{0.6, 0.7, true})));
    ASSERT_TRUE(push_mixer_command(handle, MixerCommand::for_deck(deck_cmd::kPlay, d, PlayPayload{false, 0, 1.1})));
  }
  ASSERT_TRUE(push_mixer_command(handle, MixerCommand::for_deck(deck_cmd::kStems, 1, StemsPayload{{1, 0.5f, 0, 1}, 9, 5, true}, stems)));
  ASSERT_TRUE(push_mixer_command(handle, MixerCommand::for_deck(deck_cmd::kStemProbe, 1, OnPayload{true})));
  ASSERT_TRUE(push_mixer_command(handle, MixerCommand::sampler({sampler_op::kLoad, false, 4, 0, 0}, pad)));
  ASSERT_TRUE(push_mixer_command(handle, MixerCommand::sampler(sampler_trigger(4, 1, 1.0f, true))));
  // Drops the test's own references. Otherwise they would keep the objects alive and hide a render
  // that let go of the last one.
  stems.reset();
  pad.reset();

  std::vector<float> master(2 * 20000), cue(2 * 20000);
  {
    Counted counted;
    for (size_t frames : {480, 20000, 128}) {
      render_mix(*mixer, std::span<float>(master.data(), 2 * frames), std::span<float>(cue.data(), 2 * frames), 48000);
    }
    // Replacing and unloading songs hands them back instead of freeing them.
    ASSERT_TRUE(push_mixer_command(handle, MixerCommand::for_deck(deck_cmd::kUnload, 1, 0)));
    // Pushed while counting, so sending these commands must not allocate either.
    ASSERT_TRUE(push_mixer_command(handle, MixerCommand::sampler({sampler_op::kClear, false, 4, 0, 0})));
    // One more block of 128 frames (256 samples) makes the mixer take the two commands just sent.
    render_mix(*mixer, std::span<float>(master.data(), 256), std::span<float>(cue.data(), 256), 48000);
    EXPECT_EQ(t_allocations, 0);
    EXPECT_EQ(t_frees, 0);
  }
  // Guards against a silent mix, which would pass the counts without exercising the decks.
  EXPECT_NE(master[0], 0.0f);
  drain_deck_retired(engine.lock()->decks_handle);
}

TEST(RealTime, KeyLockedAndScratchedDecksNeitherAllocateNorFree) {
  auto dir = std::filesystem::temp_directory_path() / "vt-rt-keylock";
  AudioEngine engine = create_audio_engine(dir / "audio.json");
  std::unique_ptr<Mixer> mixer = std::move(engine.lock()->parked_mixer);
  MixerHandle& handle = *engine.lock()->mixer_handle;
  // An ASSERT in a lambda returns only from the lambda: a refused command fails the test, but the
  // lines after the call still run.
  auto push = [&](uint64_t code, uint8_t deck, const auto& payload) {
    ASSERT_TRUE(push_mixer_command(handle, MixerCommand::for_deck(code, deck, payload)));
  };
  for (uint8_t d = 0; d < 4; ++d) {
    const uint64_t frames = 10 * 44100;
    auto t = TrackAudio::make(44100, frames, frames);
    for (uint64_t i = 0; i < frames; ++i) t->frames[i] = static_cast<uint32_t>(i * 2654435761u);
    t->decoded.store(frames);
    t->finished.store(true);
    // The move gives away the only reference, so a free on the render path would be counted.
    ASSERT_TRUE(push_mixer_command(handle, MixerCommand::for_deck(deck_cmd::kLoad, d, LoadPayload{2.0, 1}, std::move(t))));
    // Decks 0 and 1 are key-locked; 2 and 3 are left for scratching.
    push(deck_cmd::kKeyLock, d, OnPayload{d < 2});
    // The effects that keep the most state between blocks.
    constexpr uint8_t kKinds[] = {kFxReverb, kFxDistortion, kFxPhaser, kFxPingpong};
    push(deck_cmd::kFx, d, FxPayload{0.5f, kKinds[d]});
    push(deck_cmd::kPlay, d, PlayPayload{false, 0, 1.0 + 0.04 * d});
  }
  VinylConfig hand;
  hand.servo_mode = kServoFollowHand;
  push(deck_cmd::kVinyl, 2, hand);
  std::vector<float> master(2 * 480), cue(2 * 480);
  // Each round is 480 frames, 10 ms at 48000, so period(20) renders 200 ms.
  auto period = [&](int n) {
    for (int i = 0; i < n; ++i) render_mix(*mixer, master, cue, 48000);
  };
  {
    Counted counted;
    period(20);  // the key-locked decks prime, warm and fade in
    push(deck_cmd::kSeek, 0, SeekPayload{false, 0, 5.0, false});
    push(deck_cmd::kScratch, 2, ScratchPayload{0, 0, true, false, false});
    push(deck_cmd::kScratch, 3, ScratchPayload{0, 0, true, true, false});
    push(deck_cmd::kScratchRate, 3, RatePayload{-2.0});
    for (int i = 0; i < 30; ++i) {
      ServoPayload p;
      // The target falls by 0.01 per block, from 2.0 to 1.71 in the last of the 30 rounds, so
      // every block has a fresh one to follow.
      p.target = 2.0 - 0.01 * i;
      p.rate_given = true;
      p.rate = -4;
      push(deck_cmd::kServo, 2, p);
      period(1);
    }
    push(deck_cmd::kScratch, 2, ScratchPayload{0, 0, false, false, false});  // into a backspin
    push(deck_cmd::kScratch, 3, ScratchPayload{0, 0, false, false, false});
    push(deck_cmd::kRate, 1, RatePayload{2.5});  // key lock fades out
    period(20);
    EXPECT_EQ(t_allocations, 0);
    EXPECT_EQ(t_frees, 0);
  }
  const auto& rows = engine.lock()->decks_handle.reports->rows;
  EXPECT_EQ(rows[0].key_lock_active.load(), 1) << "locked again after the seek";
  // Deck 1 was never told to switch key lock off; the rate of 2.5 alone ended it.
  EXPECT_EQ(rows[1].key_lock_active.load(), 0);
  drain_deck_retired(engine.lock()->decks_handle);
}

TEST(RealTime, OnlyGrowingTheSourceListAllocates) {
  auto parts = create_mixer();
  // The list has reserved room for 64 sources, so 65 is the smallest number that makes it grow. A
  // change to that reserve must change this count too.
  for (uint64_t id = 0; id < 65; ++id)
    ASSERT_TRUE(push_mixer_command(*parts.handle, MixerCommand::add_source(std::make_unique<Tone>(-1), id, 1, false)));
  std::vector<float> master(256), cue(256);
  // Declared last and so destroyed first: counting ends before the buffers and the mixer are
  // freed.
  Counted counted;
  render_mix(*parts.mixer, master, cue, 48000);
  EXPECT_EQ(t_allocations, 1) << "the 65th source grows the list once";
  EXPECT_EQ(t_frees, 1) << "the old list storage";
}

// What the render thread calls of an ALSA stream, round after round: the
// wait, the padding, the buffer and its release, and the clock.
TEST(RealTime, AnAlsaStreamsRoundsNeitherAllocateNorFree) {
  vt::os::AlsaOptions options;
  // ALSA's "null" device discards what it is given, so no sound card is needed.
  options.named_pcms = {"null"};
  auto alsa = vt::os::make_alsa_audio(std::move(options));
  auto enumerator = alsa->create_device_enumerator();
  ASSERT_TRUE(enumerator);
  auto endpoint = enumerator.value()->get_device(vt::os::utf8_to_utf16("alsa:null"));
  ASSERT_TRUE(endpoint);
  auto client_r = endpoint.value()->activate();
  ASSERT_TRUE(client_r);
  auto& client = *client_r.value();
  auto mix = client.get_mix_format();
  ASSERT_TRUE(mix);
  // Opening the stream may allocate; all of it, up to start(), happens before counting.
  ASSERT_TRUE(client.initialize(vt::os::ShareMode::shared, vt::os::kStreamFlagEventCallback, 200'000, 0, mix.value()));
  auto event = vt::os::create_audio_event();
  ASSERT_TRUE(client.set_event_handle(event));
  auto render = client.get_render_client();
  auto clock = client.get_clock();
  ASSERT_TRUE(render && clock);
  auto buffer_frames = client.get_buffer_size();
  ASSERT_TRUE(buffer_frames);
  ASSERT_TRUE(client.start());
  int rounds = 0;
  {
    Counted counted;
    for (; rounds < 20; ++rounds) {
      // A failed step leaves the loop instead of asserting; the check on rounds reports it.
      if (!event->wait(200)) break;
      auto padding = client.get_current_padding();
      if (!padding) break;
      // Only the free part of the buffer may be asked for: with 960 frames in all and 480 still
      // waiting, that is 480.
      const uint32_t frames = buffer_frames.value() - padding.value();
      if (!render.value()->get_buffer(frames) || !render.value()->release_buffer(frames, 0)) break;
      (void)clock.value()->get_position();
    }
  }
  // Without this, a loop that broke off early would pass the two counts having tested nothing.
  EXPECT_EQ(rounds, 20);
  EXPECT_EQ(t_allocations, 0);
  EXPECT_EQ(t_frees, 0);
  (void)client.stop();
}

#endif
