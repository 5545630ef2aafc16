// Deck commands and the varispeed render, played offline through the
// harness: transport, motor ramps, brake, loops, jumps, song end, reports.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "vt-audio/tests/deck_harness.h"

using namespace vt::audio;
using namespace vt::audio::testing;

namespace {

constexpr uint32_t kSongRate = 48000;

// Frame i of this song holds i modulo 16384 on the left, so the played
// sample tells where the deck read.
std::shared_ptr<TrackAudio> counting_song(uint64_t frames = 10 * kSongRate, bool finished = true) {
  return make_song(
      kSongRate, frames,
      [](uint64_t i) { return std::pair<int16_t, int16_t>{static_cast<int16_t>(i % 16384), 1000}; }, finished);
}

struct Row {
  std::string name;
  std::function<void(DeckHarness&)> run;  // commands and renders, with its own checks
};

}  // namespace

TEST(DeckTransport, CommandsAndRenderFollowTheirRules) {
  const Row rows[] = {
      {"play on an empty deck changes nothing, not even events",
       [](DeckHarness& h) {
         const uint32_t before = h.events();
         h.play();
         EXPECT_FALSE(h.deck().playing);
         EXPECT_EQ(h.events(), before);
       }},
      {"load resets the transport at its position, unclamped, and raises events",
       [](DeckHarness& h) {
         h.load(counting_song(kSongRate, false), 30.0, 7);
         EXPECT_DOUBLE_EQ(h.deck().position, 30.0 * kSongRate);
         EXPECT_EQ(h.deck().load_gen, 7u);
         EXPECT_EQ(h.events(), 1u);
         h.render(1);
         EXPECT_EQ(h.reports->rows[0].gen.load(), 7u);
         EXPECT_EQ(h.reports->rows[0].loaded.load(), 1);
         EXPECT_DOUBLE_EQ(h.reports->rows[0].position_sec.load(), 30.0);
       }},
      {"the start ramp runs 40 ms and its last frame plays at the rate",
       [](DeckHarness& h) {
         h.load(counting_song());
         h.play();
         const uint32_t n = 48000 * 40 / 1000;
         EXPECT_EQ(h.deck().start_ramp_len, n);
         EXPECT_EQ(h.deck().speed, 0.0);
         h.render(n, 4096);
         EXPECT_EQ(h.deck().start_ramp_left, 0u);
         EXPECT_EQ(h.deck().speed, 1.0);
         double expected = 1.0;  // the last frame, at the rate
         for (uint32_t k = 0; k + 1 < n; ++k) expected += static_cast<double>(k) / n;
         EXPECT_NEAR(h.deck().position, expected, 1e-6);
       }},
      {"a 1 ms start at a very low output rate is a one-frame ramp",
       [](DeckHarness& h) {
         h.decks->set_sample_rate(400);
         h.rate = 400;
         h.load(counting_song());
         h.send(deck_cmd::kMotor, MotorPayload{1.0f, 120.0f, false, false});
         h.send(deck_cmd::kPlay, PlayPayload{false, 0, 1.0});
         EXPECT_EQ(h.deck().start_ramp_len, 1u);
         h.render(1);
         EXPECT_EQ(h.deck().speed, 1.0);
       }},
      {"play while running only raises events; play in a backspin restarts the ramp",
       [](DeckHarness& h) {
         h.load(counting_song());
         h.play();
         h.render(4000);
         const uint32_t before = h.events();
         h.play();
         EXPECT_EQ(h.deck().start_ramp_left, 0u);
         EXPECT_EQ(h.events(), before + 1);
         const_cast<Deck&>(h.deck()).backspin_left = 500;
         h.play();
         EXPECT_EQ(h.deck().backspin_left, 0u);
         EXPECT_EQ(h.deck().start_ramp_left, 1920u);
         EXPECT_EQ(h.deck().speed, 0.0);
       }},
      {"pause with a 0 ms brake still brakes over 8 ms, then stops",
       [](DeckHarness& h) {
         h.load(counting_song());
         h.play(1.0, true);
         h.render(1000);
         h.send(deck_cmd::kMotor, MotorPayload{40.0f, 0.0f, false, false});
         h.send(deck_cmd::kPause, 0);
         EXPECT_EQ(h.deck().brake_len, 384u);
         h.render(383);
         EXPECT_TRUE(h.deck().playing);
         EXPECT_GT(h.deck().speed, 0.0);
         h.render(1);
         EXPECT_FALSE(h.deck().playing);
         EXPECT_EQ(h.deck().speed, 0.0);
       }},
      {"seek past the end of a finished song lands on its end; with no song on 0",
       [](DeckHarness& h) {
         h.send(deck_cmd::kSeek, SeekPayload{false, 0, 5.0, false});
         EXPECT_EQ(h.deck().position, 0.0);
         h.load(counting_song(kSongRate));
         h.send(deck_cmd::kSeek, SeekPayload{false, 0, 99.0, false});
         EXPECT_EQ(h.deck().position, static_cast<double>(kSongRate));
       }},
      {"seek within the declared length of a song still decoding is accepted",
       [](DeckHarness& h) {
         auto song = counting_song(10 * kSongRate, false);
         song->decoded.store(kSongRate);
         h.load(song);
         h.send(deck_cmd::kSeek, SeekPayload{false, 0, 5.0, false});
         EXPECT_EQ(h.deck().position, 5.0 * kSongRate);
         h.play(1.0, true);
         h.render(512);
         h.render(512);
         EXPECT_EQ(h.reports->rows[0].underflows.load(), 2u) << "one per chunk, not per frame";
         EXPECT_TRUE(h.deck().playing);
       }},
      {"seek with keep and a rate plays at once at that rate",
       [](DeckHarness& h) {
         h.load(counting_song());
         h.send(deck_cmd::kSeek, SeekPayload{true, 1.5, 2.0, true});
         EXPECT_TRUE(h.deck().playing);
         EXPECT_EQ(h.deck().speed, 1.5);
         EXPECT_EQ(h.deck().start_ramp_left, 0u);
         EXPECT_EQ(h.deck().declick_left, kDeclickFrames) << "a jump of a moving deck crossfades";
       }},
      {"loop with out <= in sets the points but stays off",
       [](DeckHarness& h) {
         h.load(counting_song());
         h.send(deck_cmd::kLoop, LoopPayload{2.0, 1.0, true});
         EXPECT_FALSE(h.deck().loop_on);
         EXPECT_EQ(h.deck().loop_in, 2.0 * kSongRate);
         EXPECT_EQ(h.deck().loop_out, 1.0 * kSongRate);
       }},
      {"a loop wraps from out to in with a 96-frame crossfade from the old point",
       [](DeckHarness& h) {
         h.load(counting_song());
         h.send(deck_cmd::kLoop, LoopPayload{0.01, 0.02, true});  // frames 480 .. 960
         h.play(1.0, true);
         h.render(960, 960);
         EXPECT_DOUBLE_EQ(h.deck().position, 480.0);
         EXPECT_EQ(h.deck().declick_left, kDeclickFrames);
         EXPECT_DOUBLE_EQ(h.deck().declick_from, 960.0);
         h.render(96, 96);
         EXPECT_EQ(h.deck().declick_left, 0u);
         EXPECT_DOUBLE_EQ(h.deck().declick_from, 960.0 + 96.0) << "the old point moved on at the deck's speed";
         EXPECT_DOUBLE_EQ(h.deck().position, 576.0);
       }},
      {"a loop never wraps while the deck runs backwards",
       [](DeckHarness& h) {
         h.load(counting_song(), 0.03);
         h.send(deck_cmd::kLoop, LoopPayload{0.01, 0.02, true});
         h.play(-1.0, true);
         h.render(2000);
         EXPECT_EQ(h.deck().position, 0.0) << "stops at the start";
         EXPECT_TRUE(h.deck().playing) << "without stopping the deck";
       }},
      {"the end of a finished song stops the deck once, at its last frame count",
       [](DeckHarness& h) {
         h.load(counting_song(kSongRate / 2), 0.49);
         h.play(1.0, true);
         const uint32_t before = h.events();
         h.render(2000);
         EXPECT_EQ(h.deck().position, kSongRate / 2.0);
         EXPECT_FALSE(h.deck().playing);
         EXPECT_TRUE(h.deck().ended);
         EXPECT_EQ(h.deck().speed, 0.0);
         EXPECT_EQ(h.events(), before + 1);
       }},
      {"speed 0 while playing fades the deck out without stopping it; 917 frames to exact 0",
       [](DeckHarness& h) {
         h.load(counting_song());
         h.play(1.0, true);
         h.render(8192, 8192);
         h.send(deck_cmd::kRate, RatePayload{0.0});
         h.send(deck_cmd::kSeek, SeekPayload{true, 0.0, 1.0, true});  // speed exactly 0 at once
         h.render(96, 96);                                             // the jump's crossfade holds the gain
         const float from = h.deck().run_gain;
         EXPECT_GT(from, 0.9f);
         uint32_t frames = 0;
         while (h.deck().run_gain > 0 && frames < 5000) {
           h.render(1, 1);
           ++frames;
         }
         EXPECT_NEAR(frames, 917, 3);
         EXPECT_TRUE(h.deck().playing) << "silent, not stopped";
       }},
      {"a seek while key-locked at 1.0 is deferred; at 2.5 it jumps with a declick",
       [](DeckHarness& h) {
         h.load(counting_song());
         h.play(1.0, true);
         h.render(100);
         Deck& d = const_cast<Deck&>(h.deck());
         d.kl_blend = 1.0;
         d.stretch_primed = true;
         h.send(deck_cmd::kSeek, SeekPayload{false, 0, 3.0, false});
         ASSERT_TRUE(d.pending_seek);
         EXPECT_EQ(*d.pending_seek, 3.0 * kSongRate);
         d.pending_seek.reset();
         d.stretch_primed = true;
         h.send(deck_cmd::kRate, RatePayload{2.5});
         h.send(deck_cmd::kSeek, SeekPayload{false, 0, 4.0, false});
         EXPECT_FALSE(d.pending_seek);
         EXPECT_EQ(d.position, 4.0 * kSongRate);
         EXPECT_EQ(d.declick_left, kDeclickFrames);
       }},
      {"a stems command for an older generation leaves the deck alone",
       [](DeckHarness& h) {
         h.load(counting_song(), 0, 5);
         auto stems = std::make_shared<DeckStems>();
         stems->stems[0] = counting_song(100);
         std::weak_ptr<TrackAudio> stem = stems->stems[0];
         const uint32_t before = h.events();
         h.give(deck_cmd::kStems, StemsPayload{{1, 1, 1, 1}, 4, 20, true}, std::move(stems));
         EXPECT_FALSE(h.deck().stems);
         EXPECT_EQ(h.events(), before);
         EXPECT_FALSE(stem.expired()) << "handed back, not freed on the audio thread";
         h.returned_tracks.pop();
         EXPECT_TRUE(stem.expired());
       }},
      {"scratch rate with max speed 0 clamps to 16 either way",
       [](DeckHarness& h) {
         VinylConfig v;
         v.max_speed = 0;
         h.send(deck_cmd::kVinyl, v);
         h.send(deck_cmd::kScratchRate, RatePayload{40.0});
         EXPECT_TRUE(h.deck().jog);
         EXPECT_EQ(h.deck().jog_rate, 16.0);
         h.send(deck_cmd::kScratchRate, RatePayload{-40.0});
         EXPECT_EQ(h.deck().jog_rate, -16.0);
       }},
      {"a scratched deck without a song reports its scratch fields against 44100 Hz",
       [](DeckHarness& h) {
         h.send(deck_cmd::kScratch, ScratchPayload{1, 0.5, true, false, false});
         h.render(64);
         // The base is the record's position less the grab's base time: 0 - 0.5 s.
         EXPECT_DOUBLE_EQ(h.reports->rows[0].scratch_base_ms.load(), -500.0);
         EXPECT_DOUBLE_EQ(h.reports->rows[0].servo_target_sec.load(), 0.0);
         EXPECT_DOUBLE_EQ(h.reports->rows[0].scratch_engine.load(), 2.0);
       }},
      {"unload hands the song back, detaches its decoder and empties the deck",
       [](DeckHarness& h) {
         auto song = counting_song();
         std::weak_ptr<TrackAudio> watch = song;
         h.load(song);
         song.reset();
         h.send(deck_cmd::kUnload, 0);
         EXPECT_FALSE(h.deck().track);
         if (auto kept = watch.lock()) {
           EXPECT_TRUE(kept->detach.load());
         } else {
           ADD_FAILURE() << "freed on the audio thread";
         }
         h.returned_tracks.pop();
         EXPECT_TRUE(watch.expired());
       }},
      {"stop all stops every moving deck inside the report sequence",
       [](DeckHarness& h) {
         h.load(counting_song(), 1.0);
         h.play(1.0, true);
         h.render(256);
         const uint64_t seq = h.reports->sequence.load();
         h.decks->apply_command(MixerCommand::pause_all_decks());
         EXPECT_EQ(h.reports->sequence.load(), seq + 2);
         EXPECT_FALSE(h.deck().playing);
         EXPECT_EQ(h.deck().run_gain, 0.0f);
         EXPECT_EQ(h.reports->rows[0].playing.load(), 0);
         EXPECT_NEAR(h.reports->rows[0].position_sec.load(), 1.0 + 256.0 / kSongRate, 1e-9);
       }},
      {"a chunk of one frame publishes and moves the audible time by 1e6 / rate",
       [](DeckHarness& h) {
         h.rate = 44100;
         h.decks->set_sample_rate(44100);
         std::vector<float> m(2), c(2);
         h.decks->render(m, c, 44100, 1000, 0, 1.0 / 44100);
         EXPECT_EQ(h.reports->audible_at_us.load(), 1000u + 22u);
         EXPECT_EQ(h.reports->sequence.load() % 2, 0u);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DeckHarness h;
    row.run(h);
  }
}

TEST(DeckTransport, PlaysTheSongItsRateAllowsAndFollowsTheAutoFader) {
  // A 24000 Hz song on a 48000 Hz output moves half a frame per output frame;
  // the interpolation at half frames of a linear ramp lands between them.
  DeckHarness h;
  h.levels(1.0f);
  h.load(make_song(24000, 24000, [](uint64_t i) {
    return std::pair<int16_t, int16_t>{static_cast<int16_t>(i), static_cast<int16_t>(i)};
  }));
  h.send(deck_cmd::kSeek, SeekPayload{false, 0, 0.5, false});
  h.play(1.0, true);
  h.render(4000);
  const double at = h.deck().position;
  h.render(2, 2);
  const float g = h.deck().run_gain;
  // The level follows the position read (frame / 32768), half frames between.
  EXPECT_NEAR(h.master[0] / g, at / 32768.0, 1e-4);
  EXPECT_NEAR(h.master[2] / g, (at + 0.5) / 32768.0, 1e-4);
  EXPECT_NEAR(h.deck().position - at, 1.0, 1e-12);

  // Auto Fader: cut while the record runs backwards, open again forwards;
  // with the switch off it stays open whatever the direction.
  DeckGains gains;
  gains.af = true;
  h.send(deck_cmd::kGains, gains);
  h.send(deck_cmd::kSeek, SeekPayload{true, -1.0, 0.8, true});
  h.render(2000);
  EXPECT_LT(h.deck().auto_fader_gain, 1e-3f);
  EXPECT_FALSE(h.deck().moving_forward);
  EXPECT_NE(h.reports->rows[0].fx_state.load() & (1u << 25), 0u);
  h.send(deck_cmd::kSeek, SeekPayload{true, 1.0, 0.5, true});
  h.render(5000);
  EXPECT_EQ(h.deck().auto_fader_gain, 1.0f);
  gains.af = false;
  h.send(deck_cmd::kGains, gains);
  h.send(deck_cmd::kSeek, SeekPayload{true, -1.0, 0.8, true});
  h.render(1000);
  EXPECT_EQ(h.deck().auto_fader_gain, 1.0f);
}

TEST(DeckTransport, AFullReturnRingKeepsSongsInsteadOfFreeingThem) {
  DeckHarness h(1);
  std::vector<std::weak_ptr<TrackAudio>> watch;
  for (int i = 0; i < 4; ++i) {
    auto song = counting_song(16);
    watch.push_back(song);
    h.load(std::move(song));
  }
  // Three songs were replaced: one sits in the ring, two wait in the deck's hold.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(watch[i].expired()) << i;
  h.returned_tracks.pop();
  EXPECT_TRUE(watch[0].expired());
  h.send(deck_cmd::kUnload, 0);  // the next hand-back offers the held songs first
  h.returned_tracks.pop();
  EXPECT_TRUE(watch[1].expired());
}
