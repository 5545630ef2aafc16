/*
 * Runs output streams against the simulated audio back end, from planning a period and buffer size
 * to the samples a device receives. The planning tests call plain functions with made-up device
 * formats. The others open a stream, which takes the mixer to its output thread, watch its
 * counters while it plays, and shut it down. The mixer's ownership is followed throughout: a
 * failed open returns it in the failure, and a stopped or lost stream leaves it in parked_mixer.
 * Counters are read while the thread runs, so the tests wait for a count instead of assuming a
 * time.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "os/audio_sim.h"
#include "sim_backend.h"
#include "sine_source.h"
#include "wait_for.h"
#include "vt-audio/outputs/stream.h"

using namespace vt::audio;
using namespace std::chrono_literals;
using vt::os::make_wave_format;
using vt::os::SimAudio;
using vt::os::SimEndpointSpec;

namespace {

// 2 ms periods keep the running tests short.
struct FastSim : FreshSim {
  // Periods are in units of 100 ns, so 20'000 is 2 ms, or 96 frames at 48 kHz. This has to be set
  // before a stream opens, because the plan is made from these values.
  FastSim() {
    for (const char* id : {"speakers", "headphones"})
      sim->update_endpoint(id, [](SimEndpointSpec& s) { s.periods = {20'000, 20'000}; });
  }
};

// Opening moves the mixer out of parts, so raw keeps its address for checking later that the same
// object came back. It doesn't own the mixer. raw must stay declared after parts, which it is
// initialised from.
struct Deps {
  MixerParts parts = create_mixer();
  Mixer* raw = parts.mixer.get();
};

// The mixer is moved out of d, so a Deps serves a single open; a second attempt needs a new one.
// The handle stays behind in d. By default the master plays on channels 0 and 1 and there is no
// cue.
OpenOutcome open(const std::string& id, Deps& d, uint8_t preset = 1, Custom custom = {},
                 std::optional<ChannelPair> master = ChannelPair{0, 1}, std::optional<ChannelPair> cue = {}) {
  return open_output_stream(id, master, cue, preset, custom, std::move(d.parts.mixer), d.parts.handle, true);
}

// Works on either outcome, so it can be streamed into an assertion message without first checking
// which one it holds.
std::string failure_text(OpenOutcome& o) {
  auto* f = std::get_if<OpenFailure>(&o);
  return f ? f->text : "(opened)";
}

// The first three values are frames, while min_hns is in 100 ns units: the default 30'000 is 3 ms,
// or 144 frames at 48 kHz.
DeviceFormat periods(uint32_t d, uint32_t m, uint32_t f, int64_t min_hns = 30'000, uint32_t rate = 48000) {
  DeviceFormat df;
  df.mix_rate = rate;
  df.mix_channels = 2;
  df.default_period_frames = d;
  df.min_period_frames = m;
  df.fundamental_period_frames = f;
  df.min_device_period_hns = min_hns;
  return df;
}

}  // namespace

// The expected plan lists the rate, the period, the buffer, whether it is exclusive and whether it
// uses the engine's small shared periods. With a 480-frame period, preset 0 buffers three periods
// (1440), preset 1 two (960) and preset 2 one (480), or two when small periods are available.
TEST(StreamPlanning, PresetsAndEndpointPeriods) {
  struct Case {
    const char* what;
    DeviceFormat format;
    uint8_t preset;
    Custom custom;
    StreamPlan expected;
  };
  // The 64 frames asked for give way to the device's minimum: 3 ms at 48 kHz makes 144. With a
  // minimum of zero or below there is nothing to respect and 64 stands.
  Custom excl64{true, 64, {}};
  // Asks for 16 frames to reach the lower bound of 32, and for a rate of its own that replaces the
  // device's mix rate.
  Custom excl_rate{true, 16, 96000};
  // Small periods are rounded up to a multiple of the fundamental: a minimum of 100 with steps of
  // 48 gives 144, as 96 would be too short. A large custom size keeps the 480-frame period and
  // grows the buffer by whole periods, so 1000 becomes 1440. A period of zero is raised to one
  // frame, which keeps the buffer from being empty.
  const Case cases[] = {
      {"safe", periods(480, 480, 0), 0, {}, {48000, 480, 1440, false, false}},
      {"balanced", periods(480, 480, 0), 1, {}, {48000, 480, 960, false, false}},
      {"low latency without small periods", periods(480, 480, 0), 2, {}, {48000, 480, 480, false, false}},
      {"low latency 144/48", periods(480, 144, 48), 2, {}, {48000, 144, 288, false, true}},
      {"low latency 100 rounds to 144", periods(480, 100, 48), 2, {}, {48000, 144, 288, false, true}},
      {"custom exclusive device minimum", periods(480, 480, 0, 30'000), 3, excl64, {48000, 144, 144, true, false}},
      {"custom exclusive no minimum", periods(480, 480, 0, 0), 3, excl64, {48000, 64, 64, true, false}},
      {"custom exclusive negative minimum", periods(480, 480, 0, -5), 3, excl64, {48000, 64, 64, true, false}},
      {"custom exclusive own rate, at least 32", periods(480, 480, 0, 0), 3, excl_rate, {96000, 32, 32, true, false}},
      {"custom shared small", periods(480, 128, 32), 3, {false, 100, {}}, {48000, 128, 256, false, true}},
      {"custom shared large", periods(480, 480, 0), 3, {false, 1000, {}}, {48000, 480, 1440, false, false}},
      {"custom shared at the default", periods(480, 128, 32), 3, {false, 480, {}}, {48000, 480, 480, false, false}},
      {"low mix rate raised", periods(80, 80, 0, 0, 4000), 1, {}, {8000, 80, 160, false, false}},
      {"zero period", periods(0, 0, 0), 0, {}, {48000, 1, 3, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(plan_stream(c.format, c.preset, c.custom), c.expected);
  }
}

TEST(StreamPlanning, RoutesAreCheckedAgainstTheChannels) {
  EXPECT_EQ(checked_route(ChannelPair{4, 5}, 2), (DeviceChannels{0, 1}));
  EXPECT_EQ(checked_route(ChannelPair{4, 5}, 1), (DeviceChannels{0, 0}));
  // Channel 2 doesn't exist on a stereo device, so the whole pair falls back to 0 and 1 instead of
  // keeping its valid half.
  EXPECT_EQ(checked_route(ChannelPair{1, 2}, 2), (DeviceChannels{0, 1}));
  EXPECT_EQ(checked_route(ChannelPair{4, 5}, 6), (DeviceChannels{4, 5}));
  // Both sides may share one channel, as long as the device has it.
  EXPECT_EQ(checked_route(ChannelPair{3, 3}, 4), (DeviceChannels{3, 3}));
  // An absent route stays absent; the fallback is for routes that were asked for.
  EXPECT_EQ(checked_route(std::nullopt, 2), std::nullopt);
}

TEST(StreamPlanning, DelayEstimateAndDropouts) {
  StreamCounters counters;
  DelayEstimator est(10'000);  // threshold max(5 ms, 1 ms)
  int64_t t = 1'000'000;
  // Each sample puts the third time 12'000 us ahead of the second, which is the delay to be found.
  // The second trails t by a steady 500 ms, and a constant lag between the clocks is no dropout.
  for (int i = 0; i < 30; ++i, t += 10'000) est.add(t, t - 500'000, t - 500'000 + 12'000, counters);
  EXPECT_EQ(counters.device_delay_us.load(), 0u);  // not before the 31st sample
  est.add(t, t - 500'000, t - 500'000 + 12'000, counters);
  EXPECT_EQ(counters.device_delay_us.load(), 12'000u);
  // The device clock falls 40 ms behind: once most samples see it, one dropout of 40 ms.
  for (int i = 0; i < 100; ++i) {
    t += 10'000;
    // The second and third times fall back together, so the delay stays at 12 ms while the lag
    // behind t grows from 500 to 540 ms. That growth is the dropout, and a hundred samples showing
    // it must still count as one.
    est.add(t, t - 540'000, t - 540'000 + 12'000, counters);
  }
  EXPECT_EQ(counters.dropouts.load(), 1u);
  EXPECT_EQ(counters.dropout_us.load(), 40'000u);
  // A negative delay median is raised to 0.
  for (int i = 0; i < 31; ++i) {
    t += 10'000;
    // The third time now lies 10 ms behind the second, a delay of -10'000 us. The counter is
    // unsigned, so without the limit at 0 it would show a huge number.
    est.add(t, t - 540'000, t - 550'000, counters);
  }
  EXPECT_EQ(counters.device_delay_us.load(), 0u);
  EXPECT_EQ(counters.dropouts.load(), 1u);  // a clock that catches up is no dropout
}

TEST(OutputStreamOpen, DefaultOpensOnItsOwnThreadAndStoppingHandsTheMixerBack) {
  FastSim f;
  Deps d;
  auto outcome = open("default", d, 1, {}, ChannelPair{0, 1}, ChannelPair{0, 1});
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<OutputStream>>(outcome)) << failure_text(outcome);
  auto& stream = *std::get<std::unique_ptr<OutputStream>>(outcome);
  EXPECT_EQ(stream.info.device_id, "speakers");
  EXPECT_EQ(stream.info.device_name, "Speakers");
  EXPECT_EQ(stream.info.backend, "wasapi");
  // The record keeps the id that was asked for next to the device it resolved to, so "default" can
  // still be told from a choice of "speakers".
  EXPECT_EQ(stream.requested_device_id, "default");
  EXPECT_TRUE(stream.carries_master && stream.carries_cue && stream.main);
  // Preset 1 on 2 ms periods: 96 frames each and a buffer of two, 192.
  EXPECT_EQ(stream.info.plan, (StreamPlan{48000, 96, 192, false, false}));
  EXPECT_EQ(stream.info.format, (WaveFormat{48000, 2, 32, 32, SampleKind::float32}));
  EXPECT_EQ(stream.info.master_channels, (DeviceChannels{0, 1}));
  EXPECT_GT(stream.info.reported_latency_ms, 0.0);
  // While the thread runs, it has the mixer; parked_mixer is filled once the thread has ended.
  EXPECT_FALSE(stream.parked_mixer);
  EXPECT_EQ(f.sim->running_streams("speakers"), 1);

  // Twenty periods of 2 ms are about 40 ms of sound, enough to show a running device and not just
  // the first fill.
  ASSERT_TRUE(wait_for([&] { return stream.counters->callbacks.load() >= 20; }));
  EXPECT_GT(stream.counters->start_us.load(), 0u);
  EXPECT_GE(stream.counters->frames.load(), 192u);
  EXPECT_FALSE(output_thread_finished(stream));

  const StreamExit exit = shutdown_output_thread(stream);
  EXPECT_EQ(exit.kind, StreamExit::Kind::stopped);
  EXPECT_EQ(stream.parked_mixer.get(), d.raw);
  EXPECT_EQ(f.sim->running_streams("speakers"), 0);
  // A second shutdown must neither wait for a thread that is gone nor lose the mixer; it repeats
  // the first result.
  EXPECT_EQ(shutdown_output_thread(stream).kind, StreamExit::Kind::stopped);  // already joined
  EXPECT_EQ(stream.parked_mixer.get(), d.raw);
  EXPECT_TRUE(output_thread_finished(stream));
}

// Whatever step fails, the caller must get its mixer back, or the decks and sources in it would be
// lost with the attempt. The cases go from looking up the device, through reading its format, to
// initializing it in exclusive and shared mode.
TEST(OutputStreamOpen, OpenFailuresReturnTheirTextAndTheSameMixer) {
  struct Case {
    const char* what;
    std::string id;
    uint8_t preset;
    Custom custom;
    std::function<void(SimEndpointSpec&)> change;
    std::string expected;
  };
  const Custom excl{true, 64, {}};
  const Case cases[] = {
      {"unknown id", "gone", 1, {}, nullptr, "The audio device isn't available (Element not found.)."},
      {"upper-case prefix is an endpoint id", "ASIO:X", 1, {}, nullptr,
       "The audio device isn't available (Element not found.)."},
      {"short id", "asi", 1, {}, nullptr, "The audio device isn't available (Element not found.)."},
      {"asio prefix alone takes the asio path", "asio:", 1, {}, nullptr, "This ASIO driver isn't installed on this PC any more."},
      {"unsupported mix format", "speakers", 1, {},
       [](SimEndpointSpec& s) { s.mix_format = make_wave_format(48000, 2, 8, 8, false); }, "unsupported mix format"},
      {"activate fails", "speakers", 1, {}, [](SimEndpointSpec& s) { s.activate_error = vt::os::kAudioFail; },
       "Unspecified error"},
      {"format read fails with no system text", "speakers", 1, {},
       [](SimEndpointSpec& s) { s.device_period_error = 0x80001234; }, "HRESULT(0x80001234)"},
      {"exclusive rate refused", "speakers", 3, Custom{true, 64, 96000}, nullptr,
       "Speakers doesn't accept exclusive mode at 96000 Hz."},
      {"exclusive in use", "speakers", 3, excl,
       [](SimEndpointSpec& s) { s.initialize_results = {vt::os::kAudioDeviceInUse}; },
       "Speakers is in use by another program, so exclusive mode can't open. Close it or use shared mode."},
      {"exclusive questions answered in use", "speakers", 3, excl,
       [](SimEndpointSpec& s) { s.exclusive_question_error = vt::os::kAudioDeviceInUse; },
       "Speakers is in use by another program, so exclusive mode can't open. Close it or use shared mode."},
      {"exclusive fails twice", "speakers", 3, excl,
       [](SimEndpointSpec& s) {
         // Each attempt to initialize uses up one result. The first asks for an aligned buffer and
         // leads to a second try with 160 frames; that one fails as well, and its code is the one
         // in the message.
         s.initialize_results = {vt::os::kAudioBufferSizeNotAligned, 0x88890020};
         s.aligned_frames = 160;
       },
       "Exclusive mode didn't open on Speakers (HRESULT(0x88890020))."},
      {"shared refused", "headphones", 1, {},
       [](SimEndpointSpec& s) { s.initialize_results = {vt::os::kAudioFail}; },
       "Headphones didn't open (Unspecified error)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case has its own back end, so a changed endpoint can't leak into the next. It is
    // declared before the outcome and so destroyed after it, which keeps the devices in place
    // while a stream is torn down.
    FastSim f;
    // A case without a change passes nullptr, which makes an empty std::function; calling that
    // would throw.
    if (c.change) {
      f.sim->update_endpoint("speakers", c.change);
      f.sim->update_endpoint("headphones", c.change);
    }
    Deps d;
    auto outcome = open(c.id, d, c.preset, c.custom);
    ASSERT_TRUE(std::holds_alternative<OpenFailure>(outcome));
    auto& failure = std::get<OpenFailure>(outcome);
    EXPECT_EQ(failure.text, c.expected);
    EXPECT_EQ(failure.mixer.get(), d.raw);
  }
}

TEST(OutputStreamOpen, EachModePlaysAndKeepsItsPlan) {
  struct Case {
    const char* what;
    uint8_t preset;
    Custom custom;
    std::function<void(SimEndpointSpec&)> change;
    StreamPlan expected;
  };
  // With 96-frame periods, preset 0 buffers 288. Engine periods with a minimum of 40 in steps of
  // 16 give 48. The exclusive 3 ms minimum is 144 frames at 48 kHz, and 132.3 at 44.1 kHz, which
  // is rounded up to 133 so that the period isn't below the minimum.
  const Case cases[] = {
      {"shared safe", 0, {}, nullptr, {48000, 96, 288, false, false}},
      {"low latency without small periods", 2, {}, nullptr, {48000, 96, 96, false, false}},
      {"low latency shared", 2, {},
       [](SimEndpointSpec& s) { s.engine_periods = vt::os::EnginePeriods{96, 16, 40, 96}; },
       {48000, 48, 96, false, true}},
      {"exclusive", 3, Custom{true, 64, {}}, nullptr, {48000, 144, 144, true, false}},
      {"exclusive after a not-aligned refusal", 3, Custom{true, 100, {}},
       [](SimEndpointSpec& s) {
         // One refusal, then the retry succeeds. The request for 100 frames is first raised to the
         // 144-frame minimum, and the plan must end up with the device's aligned 160.
         s.initialize_results = {vt::os::kAudioBufferSizeNotAligned};
         s.aligned_frames = 160;
       },
       {48000, 160, 160, true, false}},
      {"exclusive 16-bit only", 3, Custom{true, 64, 44100},
       [](SimEndpointSpec& s) { s.exclusive_formats = {make_wave_format(44100, 2, 16, 16, false)}; },
       {44100, 133, 133, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FastSim f;
    // Raises the minimum to 3 ms and leaves the default period at 2 ms, so shared and exclusive
    // plans come out different. It runs before the case's own change, which may override it.
    f.sim->update_endpoint("speakers", [](SimEndpointSpec& s) { s.periods.minimum_hns = 30'000; });
    if (c.change) f.sim->update_endpoint("speakers", c.change);
    Deps d;
    auto outcome = open("speakers", d, c.preset, c.custom);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<OutputStream>>(outcome)) << failure_text(outcome);
    auto& stream = *std::get<std::unique_ptr<OutputStream>>(outcome);
    EXPECT_EQ(stream.info.plan, c.expected);
    // In exclusive mode the device's buffer must be exactly the planned one; shared mode isn't
    // held to that here.
    if (c.expected.exclusive) {
      EXPECT_EQ(stream.info.device_buffer_frames, c.expected.buffer_frames);
    }
    ASSERT_TRUE(wait_for([&] { return stream.counters->callbacks.load() >= 5; }));
    EXPECT_FALSE(f.sim->tap("speakers").bytes.empty());
    EXPECT_EQ(shutdown_output_thread(stream).kind, StreamExit::Kind::stopped);
    EXPECT_EQ(stream.parked_mixer.get(), d.raw);
  }
}

TEST(OutputStreamOpen, UnreadableNameAndOneChannelDevice) {
  FastSim f;
  SimEndpointSpec mono = SimAudio::stereo_float_endpoint("mono", "x");
  // With no name to read, the stream must still open and show a general label.
  mono.name.reset();
  mono.mix_format = make_wave_format(48000, 1, 16, 16, false);
  mono.periods = {20'000, 20'000};
  f.sim->add_endpoint(mono);
  Deps d;
  // Channels 4 and 5 don't exist on a device with one channel, so left and right both end up on
  // channel 0.
  auto outcome = open("mono", d, 1, {}, ChannelPair{4, 5});
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<OutputStream>>(outcome)) << failure_text(outcome);
  auto& stream = *std::get<std::unique_ptr<OutputStream>>(outcome);
  EXPECT_EQ(stream.info.device_name, "Audio output");
  EXPECT_EQ(stream.info.master_channels, (DeviceChannels{0, 0}));
  EXPECT_EQ(stream.info.format.kind, SampleKind::int16);
}

TEST(OutputStreamOpen, DecksFollowTheStreamRate) {
  // Stands in for the real decks and records each rate it is told, while commands and rendering do
  // nothing.
  struct RateDecks final : Decks {
    RateDecks() : Decks(std::make_shared<DeckReports>()) {}
    void apply_command(MixerCommand&&) override {}
    void render(std::span<float>, std::span<float>, uint32_t, uint64_t, double, double) override {}
    void set_sample_rate(uint32_t rate) override { rates.push_back(rate); }
    std::vector<uint32_t> rates;
  };
  FastSim f;
  f.sim->update_endpoint("speakers", [](SimEndpointSpec& s) { s.mix_format = make_wave_format(44100, 2, 32, 32, true); });
  Deps d;
  auto decks = std::make_unique<RateDecks>();
  auto* seen = decks.get();
  // The decks go in before the open, while the mixer still belongs to the test and no output
  // thread can be using it. From here on the mixer owns them and seen only points at them.
  d.raw->decks = std::move(decks);
  auto outcome = open("speakers", d);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<OutputStream>>(outcome)) << failure_text(outcome);
  auto& stream = *std::get<std::unique_ptr<OutputStream>>(outcome);
  // Stopping first means the output thread can't be writing to rates during the comparison. The
  // decks are still alive, because the mixer is now parked in the stream.
  EXPECT_EQ(shutdown_output_thread(stream).kind, StreamExit::Kind::stopped);
  EXPECT_EQ(seen->rates, (std::vector<uint32_t>{44100}));  // once, before the device started
}

TEST(OutputStreamRender, SineArrivesBitExactInTheDeviceTap) {
  FastSim f;
  f.sim->update_endpoint("headphones",
                         [](SimEndpointSpec& s) { s.mix_format = make_wave_format(44100, 2, 16, 16, false); });
  Deps d;
  // The source is queued before the stream opens, so the first rendered frame already contains
  // frame 0 of the sine. The comparison below relies on tap frame i being sine frame i.
  ASSERT_TRUE(push_mixer_command(*d.parts.handle, MixerCommand::add_source(std::make_unique<SineSource>(), 1, 1.0f, false)));
  auto outcome = open("headphones", d);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<OutputStream>>(outcome)) << failure_text(outcome);
  auto& stream = *std::get<std::unique_ptr<OutputStream>>(outcome);
  // This is 100 ms at 44.1 kHz. A frame is two 16-bit samples, hence the 4 bytes.
  const size_t want_frames = 4410;
  ASSERT_TRUE(wait_for([&] { return f.sim->tap("headphones").bytes.size() >= want_frames * 4; }));
  EXPECT_EQ(shutdown_output_thread(stream).kind, StreamExit::Kind::stopped);

  // The tap is copied after the shutdown, when it no longer grows.
  const auto tap = f.sim->tap("headphones");
  ASSERT_EQ(tap.bytes.size() % 4, 0u);
  size_t mismatches = 0;
  for (size_t i = 0; i < tap.bytes.size() / 4; ++i) {
    int16_t l, r;
    std::memcpy(&l, tap.bytes.data() + 4 * i, 2);
    std::memcpy(&r, tap.bytes.data() + 4 * i + 2, 2);
    const float v = SineSource::value(i, 44100);
    // The conversion truncates toward zero, so the expected value is cast and not rounded. The
    // sine peaks at 0.8, about 26213, so clipping never comes into it. A single lost or repeated
    // frame would shift those after it and show up as many mismatches.
    if (l != int16_t(v * 32767.0f) || r != int16_t(-v * 32767.0f)) ++mismatches;
  }
  EXPECT_EQ(mismatches, 0u);
}

// The tap folder's copy is written from a thread of its own: a file that
// cannot be written yet (a pipe nobody reads) holds up no period of the
// render thread, and what was released reaches the file whole and in order.
TEST(OutputStreamRender, TheTapFolderCopyWaitsOffTheRenderThread) {
  // mkdtemp writes the final name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char folder[] = "/tmp/vt-tap-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string pipe = std::string(folder) + "/headphones.raw";
  // Opening a pipe for writing blocks until someone opens it for reading, which makes it a file
  // that can't be written yet.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  std::signal(SIGPIPE, SIG_IGN);  // the writer may outlive the reader below
  FastSim f;
  f.sim->set_tap_folder(folder);
  Deps d;
  ASSERT_TRUE(push_mixer_command(*d.parts.handle, MixerCommand::add_source(std::make_unique<SineSource>(), 1, 1.0f, false)));
  auto outcome = open("headphones", d);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<OutputStream>>(outcome)) << failure_text(outcome);
  auto& stream = *std::get<std::unique_ptr<OutputStream>>(outcome);
  const size_t want = 4800 * 8;  // 100 ms of 48 kHz stereo float
  // Twice that in 2 ms periods, counted without the back end's lock (which
  // a release blocked in the file would hold).
  const bool rendered = wait_for([&] { return stream.counters->callbacks.load() >= 100; });

  // Opening the pipe lets the writer open its end and catch up.
  int in = ::open(pipe.c_str(), O_RDONLY);
  ASSERT_GE(in, 0);
  std::string copied;
  char buf[8192];
  // A read from a pipe may return less than asked for, so the pieces are collected. Zero means the
  // writer closed its end and a negative value is an error; both end the loop, and the size check
  // below then fails.
  while (copied.size() < want) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n <= 0) break;
    copied.append(buf, size_t(n));
  }
  EXPECT_EQ(shutdown_output_thread(stream).kind, StreamExit::Kind::stopped);
  ::close(in);
  // Checked this late on purpose: leaving the test before the pipe is opened for reading would
  // leave the writer stuck in its own open.
  EXPECT_TRUE(rendered) << "the render thread waited for the tap's file";
  const auto tap = f.sim->tap("headphones");
  ASSERT_GE(copied.size(), want);
  // Only the first 100 ms are compared, because the last read may have brought more and the tap
  // went on growing until the shutdown.
  EXPECT_EQ(copied.substr(0, want), std::string(tap.bytes.begin(), tap.bytes.begin() + std::ptrdiff_t(want)));
  std::filesystem::remove_all(folder);
}

TEST(OutputStreamRender, LostDevicesEndTheStream) {
  using Clock = std::chrono::steady_clock;
  struct Case {
    const char* what;
    uint8_t preset;
    std::function<void(SimAudio&)> lose;
    // The lower limit shows that a stall isn't declared too early: ten waits make 2 s, and 1800 ms
    // leaves one wait of slack. The upper limits are generous to allow for a loaded machine.
    Clock::duration at_least, below;
  };
  // No events for ten 200 ms waits is a loss; an invalidated device is lost at
  // the next wake (the padding call in shared mode, the buffer in exclusive).
  // An unplug with a wake already pending is lost at that wake's first call,
  // else by the missing events.
  const Case cases[] = {
      {"unplugged", 1, [](SimAudio& s) { s.remove_endpoint("speakers"); }, 0ms, 8s},
      {"stalled", 1, [](SimAudio& s) { s.stall("speakers", true); }, 1800ms, 8s},
      {"invalidated shared", 1, [](SimAudio& s) { s.invalidate("speakers"); }, 0ms, 3s},
      {"invalidated exclusive", 3, [](SimAudio& s) { s.invalidate("speakers"); }, 0ms, 3s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FastSim f;
    Deps d;
    auto outcome = open("speakers", d, c.preset, Custom{true, 96, {}});
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<OutputStream>>(outcome)) << failure_text(outcome);
    auto& stream = *std::get<std::unique_ptr<OutputStream>>(outcome);
    // The device is taken away from a stream that is already playing, so the loss is found by the
    // render loop and not by the open.
    ASSERT_TRUE(wait_for([&] { return stream.counters->callbacks.load() >= 3; }));
    // The time is taken before the loss, so the lower limit can't fail because of a late start of
    // the measurement.
    const auto t0 = Clock::now();
    c.lose(*f.sim);
    ASSERT_TRUE(wait_for([&] { return output_thread_finished(stream); }));
    const auto took = Clock::now() - t0;
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.below);
    // A lost stream is told apart from a stopped one, yet its mixer comes back the same way, ready
    // for another output.
    EXPECT_EQ(shutdown_output_thread(stream).kind, StreamExit::Kind::lost);
    EXPECT_EQ(stream.parked_mixer.get(), d.raw);
  }
}

TEST(OutputStreamRender, StatisticsDelayAndDropouts) {
  FastSim f;
  Deps d;
  auto outcome = open("speakers", d, 0);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<OutputStream>>(outcome)) << failure_text(outcome);
  auto& stream = *std::get<std::unique_ptr<OutputStream>>(outcome);
  auto& c = *stream.counters;
  // The delay stays 0 until the estimator has enough samples; at the 31 seen in the planning test
  // that is about 62 ms of 2 ms periods.
  ASSERT_TRUE(wait_for([&] { return c.device_delay_us.load() > 0; }));
  // Written minus played stays within the device buffer (3 periods of 2 ms).
  EXPECT_LE(c.device_delay_us.load(), 12'000u);
  EXPECT_EQ(c.dropouts.load(), 0u);
  // At 48 kHz, 4800 frames are 100 ms, far more than the 6 ms buffer, so the jump can't pass for
  // ordinary jitter.
  f.sim->shift_clock("speakers", -4800);  // the device clock loses 100 ms
  // The time is added after the count: wait for what is checked.
  ASSERT_TRUE(wait_for([&] { return c.dropouts.load() == 1 && c.dropout_us.load() > 0; }));
  EXPECT_NEAR(double(c.dropout_us.load()), 100'000.0, 1'000.0);
  EXPECT_GT(c.render_us_total.load(), 0u);
  // The total includes the longest render, so it can't be smaller than it.
  EXPECT_GE(c.render_us_total.load(), c.max_render_us.load());
  EXPECT_EQ(shutdown_output_thread(stream).kind, StreamExit::Kind::stopped);
}

TEST(OutputStreamRender, StreamRecordEndsItsThreadWhenReleased) {
  FastSim f;
  Deps d;
  auto outcome = open("speakers", d);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<OutputStream>>(outcome)) << failure_text(outcome);
  // The record itself is given away here, so the stream can't be asked afterwards; the back end's
  // count of running streams shows that the device was let go.
  shutdown_output_stream(std::move(std::get<std::unique_ptr<OutputStream>>(outcome)));
  EXPECT_EQ(f.sim->running_streams("speakers"), 0);
}
