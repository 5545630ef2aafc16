/*
 * Exercises the engine's operations for test tones, previews, the ASIO panel, the device list and
 * the sample cache, along with the small readers for deck messages. Tests that need sound call
 * apply() to open simulated outputs and then look at what the device played; the others leave the
 * engine stopped or place records directly in its state. State is reached through engine.lock(),
 * and the tests let go of that lock before calling an operation on the engine. Playback runs on
 * its own time, so audible results are polled for with a limit.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "engine_rig.h"
#include "vt-audio/engine/engine_ops.h"
#include "wav_fixture.h"

using namespace vt::audio;
using namespace std::chrono_literals;
using nlohmann::json;
using vt::os::SimEndpointSpec;

namespace {

Route route(const char* device, uint16_t l = 0, uint16_t r = 1) { return Route{device, {l, r}, {}}; }

// Master on channels 0/1 and headphones on 2/3 of the one four-channel device.
struct SharedDeviceRig : EngineRig {
  // The device must have four channels before apply() opens it, or the headphone pair 2/3 would
  // have nowhere to go. The master route keeps its default.
  SharedDeviceRig() {
    sim->update_endpoint("speakers",
                         [](SimEndpointSpec& s) { s.mix_format = vt::os::make_wave_format(48000, 4, 32, 32, true); });
    apply([](AudioConfig& c) { c.cue = route("speakers", 2, 3); });
  }
};

// Peak of each of the four channels over what the device played so far.
std::array<float, 4> channel_peaks(const vt::os::SimTap& tap) {
  // Starts from zeros, so a tap without bytes reads the same as silence. A caller that wants proof
  // of silence must also check that something was played.
  std::array<float, 4> peaks{};
  const size_t n = tap.bytes.size() / sizeof(float);
  for (size_t i = 0; i < n; ++i) {
    float v;
    std::memcpy(&v, tap.bytes.data() + i * sizeof(float), sizeof v);
    // Samples are interleaved, so i % 4 is the channel: sample 6 belongs to channel 2 of the
    // second frame.
    peaks[i % 4] = std::max(peaks[i % 4], std::fabs(v));
  }
  return peaks;
}

// A three-second stereo sine to preview.
struct PreviewFixture {
  TempDir dir;
  // Built from `dir`, so it has to be declared after it; members are initialised in order of
  // declaration.
  std::filesystem::path file = dir.path / "a song.wav";
  PreviewFixture() {
    std::vector<float> samples(2 * 48000 * 3);
    // The integer division i / 2 gives both samples of a frame the same value, so left and right
    // are equal.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.25f * float(std::sin(double(i / 2) * 0.05));
    write_float_wav(file, 48000, 2, samples);
  }
  // The record has no player. Placed in the engine, it stands for a preview whose player was
  // dropped while its position and gain were kept.
  PreviewRecord record(uint64_t position_ms) const {
    PreviewRecord p;
    p.path = file.string();
    p.key = "k1";
    p.source_id = 7;
    p.position_ms = position_ms;
    p.gain = 0.7f;
    return p;
  }
};

}  // namespace

// The ranges are 20 to 20000 Hz, 0.05 to 3600 seconds and -60 to -6 dB. NaN lands on the lower
// bound of each. The amplitude is 10^(dB/20), so -6 dB gives about 0.501.
TEST(TestTone, FiguresAreClampedIntoTheirRanges) {
  struct Case {
    double hz, sec;
    float db;
    double want_hz, want_sec;
    float want_db;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {19, 1, -18, 20, 1, -18},       {30000, 1, -18, 20000, 1, -18}, {440, 0.01, -18, 440, 0.05, -18},
      {440, 7200, -18, 440, 3600, -18}, {440, 1, -80, 440, 1, -60},    {440, 1, 0, 440, 1, -6},
      {nan, nan, float(nan), 20, 0.05, -60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.hz << " Hz " << c.sec << " s " << c.db << " dB");
    auto tone = make_test_tone(c.hz, c.sec, c.db, ToneSide::both);
    EXPECT_EQ(tone->frequency, c.want_hz);
    EXPECT_EQ(*tone->seconds, c.want_sec);
    EXPECT_FLOAT_EQ(tone->amplitude, std::pow(10.0f, c.want_db / 20.0f));
  }
}

TEST(TestTone, LengthAndFadesAtTheFirstRate) {
  auto tone = make_test_tone(1000, 0.05, -6, ToneSide::left);
  // Amplitude and frequency are set past the clamps to make the samples easy to work out. Every
  // frame checked for its level has the form 4k + 1, where the sine is 1, so the sample is the
  // fade factor itself.
  tone->amplitude = 1.0f;
  tone->frequency = 12000;  // a quarter cycle per frame at 48 kHz: the sine is 0, 1, 0, -1
  std::vector<float> buf(2 * 2400, 0.0f);
  EXPECT_TRUE(render_tone(*tone, buf, 48000)) << "ends on the buffer's last frame: true once more";
  // The length is fixed at the first render from the rate given there: 0.05 * 48000 = 2400 frames.
  EXPECT_EQ(*tone->total_frames, 2400u);
  EXPECT_EQ(buf[0], 0.0f);
  for (size_t i = 0; i < 2400; ++i) EXPECT_EQ(buf[2 * i + 1], 0.0f) << "left only";
  // The frames at a quarter cycle carry the ramp itself.
  EXPECT_NEAR(buf[2 * 1], 1.0f / 240, 1e-6);
  // The fade-in spans 240 frames, 5 ms at this rate, so frame 237 is at 237/240.
  EXPECT_NEAR(buf[2 * 237], 237.0f / 240, 1e-5);
  EXPECT_NEAR(buf[2 * 241], 1.0f, 1e-6) << "past the fade-in";
  // The fade-out counts the frames left: 2400 - 2161 = 239 here, and 2400 - 2397 = 3 below.
  EXPECT_NEAR(buf[2 * 2161], 239.0f / 240, 1e-5) << "the last 239 frames fall";
  EXPECT_NEAR(buf[2 * 2397], 3.0f / 240, 1e-5);
  std::vector<float> more(8, 0.0f);
  // The finished tone is reported by the call after its last frame, and that call adds nothing to
  // the buffer.
  EXPECT_FALSE(render_tone(*tone, more, 48000));
  EXPECT_EQ(more, std::vector<float>(8, 0.0f));
}

TEST(TestTone, EndingInsideABufferFinishesAndEmptyBuffersKeepPlaying) {
  auto tone = make_test_tone(440, 0.05, -6, ToneSide::both);
  std::vector<float> none;
  // An empty buffer must neither end the tone nor move it on; the final count of 2400 frames
  // confirms it.
  EXPECT_TRUE(render_tone(*tone, none, 48000));
  // 4001 samples are 2000 whole frames and one left over, which has no partner for the other
  // channel.
  std::vector<float> buf(2 * 2000 + 1, 0.0f);  // the odd sample is left alone
  EXPECT_TRUE(render_tone(*tone, buf, 48000));
  EXPECT_EQ(buf.back(), 0.0f);
  EXPECT_FALSE(render_tone(*tone, buf, 48000)) << "400 frames left of a 2000-frame buffer";
  EXPECT_EQ(tone->rendered, 2400u);
}

TEST(EngineOps, TonesNeedAnOutputCarryingTheirBus) {
  // No apply() yet, so no output is open. The refusal is the general text until the engine has a
  // message of its own, which then takes its place.
  EngineRig r;
  EXPECT_EQ(start_test_tone(r.engine, ToneBus::master, ToneSide::both, 440, 1, -18).error_text(),
            "Native audio isn't running.");
  r.engine.lock()->message = "\u201cSpeakers\u201d isn't connected.";
  EXPECT_EQ(start_test_tone(r.engine, ToneBus::headphones, ToneSide::both, 440, 1, -18).error_text(),
            "\u201cSpeakers\u201d isn't connected.");
  r.apply([](AudioConfig& c) { c.master = route("headphones"); });
  auto st = r.engine.lock();
  ASSERT_EQ(st->state, uint8_t(EngineRunState::running));
  EXPECT_TRUE(st->streams[0]->carries_cue) << "without a cue route the master's output carries the headphones";
}

TEST(EngineOps, HeadphoneToneOnASharedOutputPlaysOnTheHeadphonePair) {
  SharedDeviceRig r;
  // Drops what the device played before the tones, so the peaks measure the tones alone.
  r.sim->clear_tap("speakers");
  // An hour is the longest length allowed, so the tone can't run out during the test and the
  // silence later must come from stopping it.
  auto first = start_test_tone(r.engine, ToneBus::headphones, ToneSide::both, 1000, 3600, -6);
  auto second = start_test_tone(r.engine, ToneBus::master, ToneSide::right, 1000, 3600, -6);
  ASSERT_TRUE(first.ok()) << first.error_text();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, *first + 1) << "ids come from one counter";
  EXPECT_EQ(r.engine.lock()->tone_ids, (std::vector<uint64_t>{*first, *second}));
  std::array<float, 4> peaks{};
  // Waits up to 500 * 4 ms = 2 seconds and leaves as soon as channel 2 is loud enough. The tone
  // peaks near 0.5, so 0.4 is passed once its fade-in is over.
  for (int i = 0; i < 500 && peaks[2] < 0.4f; ++i) {
    std::this_thread::sleep_for(4ms);
    peaks = channel_peaks(r.sim->tap("speakers"));
  }
  EXPECT_GT(peaks[2], 0.4f);
  EXPECT_GT(peaks[3], 0.4f);
  // This also shows that the headphone tone does not leak into the master pair.
  EXPECT_EQ(peaks[0], 0.0f) << "the right-only master tone leaves the left alone";
  EXPECT_GT(peaks[1], 0.1f);

  stop_test_tones(r.engine);
  EXPECT_TRUE(r.engine.lock()->tone_ids.empty());
  // The removals reach the device within a few periods; from then on it plays silence.
  bool silent = false;
  // The tap is cleared in each round so that sound from before the stop isn't counted. An empty
  // tap also gives zero peaks, hence the check that bytes arrived. The limit is 200 * 20 ms = 4
  // seconds.
  for (int i = 0; i < 200 && !silent; ++i) {
    r.sim->clear_tap("speakers");
    std::this_thread::sleep_for(20ms);
    const auto tap = r.sim->tap("speakers");
    silent = !tap.bytes.empty() && channel_peaks(tap) == std::array<float, 4>{};
  }
  EXPECT_TRUE(silent);
}

TEST(EngineOps, PreviewGainAndPauseNeedAPreview) {
  EngineRig r;
  PreviewFixture f;
  EXPECT_EQ(set_preview_gain(r.engine, 1).error_text(), "Nothing is previewing.");
  EXPECT_EQ(set_preview_paused(r.engine, true).error_text(), "Nothing is previewing.");
  stop_preview(r.engine);  // nothing to stop
  // The lock is a temporary and is released at the end of the statement, before the calls below.
  r.engine.lock()->preview = f.record(1500);
  // Gain is held within 0 to 2, and NaN becomes 0, which mutes. The value returned and the value
  // stored must agree.
  for (auto [in, out] : {std::pair{-1.0f, 0.0f}, {5.0f, 2.0f}, {0.5f, 0.5f}, {NAN, 0.0f}}) {
    auto p = set_preview_gain(r.engine, in);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->gain, out) << in;
    EXPECT_EQ(r.engine.lock()->preview->gain, out);
  }
}

TEST(EngineOps, ResumingRestartsAFinishedOrDroppedPlayer) {
  SharedDeviceRig r;
  PreviewFixture f;
  // Takes the lock anew on each call and returns a shared pointer, so a player can still be
  // examined after the engine has replaced it.
  auto player = [&] { return r.engine.lock()->preview->player; };

  // The outputs were reopened: the player is gone, the position kept.
  r.engine.lock()->preview = f.record(1500);
  // Resuming with no player makes a new one at the stored 1500 ms and keeps the gain.
  auto p = set_preview_paused(r.engine, false);
  ASSERT_TRUE(p.ok()) << p.error_text();
  auto first = player();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->start_ms, 1500u);
  EXPECT_FLOAT_EQ(r.engine.lock()->preview->gain, 0.7f);

  // A live player is paused and resumed in place.
  ASSERT_TRUE(set_preview_paused(r.engine, true).ok());
  EXPECT_TRUE(r.engine.lock()->preview->paused);
  ASSERT_TRUE(set_preview_paused(r.engine, false).ok());
  // Comparing pointers proves that the player was kept; a new one would have lost its place in the
  // song.
  EXPECT_EQ(player(), first);
  EXPECT_FALSE(r.engine.lock()->preview->paused);

  // The player finished: a pause only pauses, a resume starts over from 0.
  first->ended = true;
  ASSERT_TRUE(set_preview_paused(r.engine, true).ok());
  EXPECT_EQ(player(), first);
  // A finished player can't go on, so a new one is made. It starts at 0 and not at the stored 1500
  // ms, which would skip the opening of the song.
  p = set_preview_paused(r.engine, false);
  ASSERT_TRUE(p.ok()) << p.error_text();
  auto second = player();
  EXPECT_NE(second, first);
  EXPECT_EQ(second->start_ms, 0u);
  EXPECT_TRUE(first->stop.load()) << "the old player was stopped";

  stop_preview(r.engine);
  EXPECT_TRUE(second->stop.load());
  EXPECT_FALSE(r.engine.lock()->preview);
}

TEST(EngineOps, RestartNeedsTheEngineRunning) {
  // The outputs are never opened here, so a resume, which has to make a player, is refused with
  // the engine's message or the general text.
  EngineRig r;
  PreviewFixture f;
  r.engine.lock()->preview = f.record(0);
  EXPECT_EQ(set_preview_paused(r.engine, false).error_text(), "Native audio isn't running.");
  r.engine.lock()->message = "Native audio is off.";
  EXPECT_EQ(set_preview_paused(r.engine, false).error_text(), "Native audio is off.");
  EXPECT_TRUE(set_preview_paused(r.engine, true).ok()) << "a pause needs no output";
  EXPECT_FALSE(r.engine.lock()->preview->player);
}

TEST(EngineOps, AsioControlPanelNeedsAnAsioOutput) {
  SharedDeviceRig r;
  const char* text = "No ASIO driver is playing. Choose an ASIO driver as the master output first.";
  // The outputs are running but belong to the simulation and carry no ASIO state, so the request
  // is refused.
  EXPECT_EQ(open_asio_control_panel(r.engine).error_text(), text);
  // The test keeps its own reference, so it can read the flag after the stream that shares it has
  // moved into the engine.
  auto shared = std::make_shared<AsioShared>(std::vector<AsioChannelName>{});
  {
    // The inner scope lets go of the lock before the panel is asked for.
    auto st = r.engine.lock();
    auto fake = std::make_unique<OutputStream>();
    fake->asio_shared = shared;
    st->streams.push_back(std::move(fake));
  }
  EXPECT_TRUE(open_asio_control_panel(r.engine).ok());
  // The operation just raises a request flag on the shared state, which is why a stream without a
  // driver is enough here.
  EXPECT_TRUE(shared->panel_requested.load());
}

TEST(EngineOps, RefreshListsOnlyWhenAsked) {
  EngineRig r;
  // No setting changes, but apply() also stores the device list, and that list of two is what the
  // refresh has to start from.
  r.apply([](AudioConfig&) {});
  r.sim->remove_endpoint("headphones");
  EXPECT_EQ(refresh_output_devices(r.engine, false).size(), 2u) << "the last look";
  // Asking for a fresh look also replaces the stored list, as the check of the engine's devices
  // shows.
  const auto fresh = refresh_output_devices(r.engine, true);
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0].id, "speakers");
  EXPECT_EQ(r.engine.lock()->devices.size(), 1u);
  EXPECT_EQ(output_ids_on_helper().ids, std::vector<std::string>{"speakers"});
}

TEST(EngineOps, SampleCacheListingAndTake) {
  EngineRig r;
  {
    auto st = r.engine.lock();
    st->samples["a"] = SampleEntry{0.2571875, 98760, 1, 3};
    st->samples["b"] = SampleEntry{INFINITY, 80, 2, 4};
  }
  const json j = sample_cache_json(r.engine);
  // The byte total is 98760 + 80 = 98840. Seconds are rounded to three decimals, 0.2571875 to
  // 0.257, and an infinite length becomes null.
  EXPECT_EQ(j.dump(), R"({"bytes":98840,"samples":[{"key":"a","seconds":0.257},{"key":"b","seconds":null}]})");
  auto st = r.engine.lock();
  // Keys are case-sensitive, and a miss leaves the map as it was. A hit moves the entry out, so
  // one of the two remains.
  EXPECT_FALSE(sample_map_take(st->samples, "A"));
  auto taken = sample_map_take(st->samples, "a");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->slot, 3u);
  EXPECT_EQ(st->samples.size(), 1u);
}

TEST(EngineOps, DeckMessageReaders) {
  // Names must match exactly, including case; an unknown or empty name gives 255.
  for (auto [name, kind] : {std::pair{"filter", 0}, {"echo", 2}, {"distortion", 8}, {"Echo", 255}, {"", 255}})
    EXPECT_EQ(fx_kind_from_name(name), kind) << name;

  // Each gain is held within 0 to 1.5, so 2 becomes 1.5 and -1 becomes 0. An entry that is not a
  // number counts as 1, and entries past the fourth are ignored. Fewer than four, or something
  // other than an array, gives no result.
  const std::pair<const char*, std::optional<std::array<float, 4>>> gains[] = {
      {R"([2, -1, "x", 0.5])", std::array<float, 4>{1.5f, 0.0f, 1.0f, 0.5f}},
      {R"([0.25, 1, 1, 1, 9])", std::array<float, 4>{0.25f, 1, 1, 1}},
      {R"([1, 1, 1])", std::nullopt},
      {R"({"a": 1})", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (const auto& [text, want] : gains) EXPECT_EQ(parse_gain_quad(json::parse(text)), want) << text;

  const json obj = json::parse(R"({"x": 2.5, "s": "2", "n": null, "i": -3})");
  // Integers are accepted as numbers, but the string "2" is not converted. A missing key or a
  // value that isn't an object gives an empty result and does not throw.
  EXPECT_EQ(finite_number_field(obj, "x"), 2.5);
  EXPECT_EQ(finite_number_field(obj, "i"), -3.0);
  for (const char* key : {"s", "n", "missing"}) EXPECT_FALSE(finite_number_field(obj, key)) << key;
  EXPECT_FALSE(finite_number_field(json::array({1}), "x"));
}
