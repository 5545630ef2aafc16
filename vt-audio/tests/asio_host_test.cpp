// The ASIO host against the simulated driver: opening with its rate, buffer
// and route choices and their failure texts, the buffer halves holding the
// converted mix for every sample type, the driver's messages, resets, rate
// changes and silence, and the one-driver slot.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "sim_backend.h"
#include "vt-audio/outputs/asio/asio_host.h"
#include "vt-audio/outputs/asio/asio_host_callbacks.h"
#include "vt-audio/outputs/asio/asio_list_json.h"
#include "vt-audio/outputs/asio/asio_probe.h"
#include "vt-audio/outputs/stream.h"

using namespace vt::audio;
using vt::os::SimAsioChannel;
using vt::os::SimAsioDriverSpec;

namespace {

// The registry holds a class id with braces and the audio code takes an output id, so both
// spellings of the same driver are needed. The fixture registers this one, and opening, probing
// and the details cache use the id below.
constexpr const char* kClsid = "{0A1B2C3D-0000-4000-8000-00000000ABCD}";
constexpr const char* kId = "asio:0A1B2C3D-0000-4000-8000-00000000ABCD";

// A steady level on both channels of one bus.
class Level final : public SignalSource {
 public:
  explicit Level(float v) : v_(v) {}
  bool render(std::span<float> buf, uint32_t) override {
    // Adding rather than assigning keeps whatever is already in the buffer, so several sources can
    // share one bus.
    for (float& x : buf) x += v_;
    return true;
  }

 private:
  float v_;
};

// Puts one simulated driver in the registry and in the simulator, then keeps the device so a test
// can act as the driver. The mixer moves out of `parts` on open, so a fixture is good for one
// `open` call; a second stream needs its own `create_mixer()`. `parts.handle` is still used
// afterwards, by `play`.
struct AsioFixture {
  FreshSim f;
  MixerParts parts = create_mixer();
  std::shared_ptr<vt::os::SimAsioDevice> device;

  explicit AsioFixture(SimAsioDriverSpec spec = manual()) {
    f.reg().set_string(u"SOFTWARE\\ASIO\\Sim Card", u"CLSID", vt::os::utf8_to_utf16(kClsid));
    f.reg().set_string(u"SOFTWARE\\ASIO\\Sim Card", u"Description", u"Sim Card");
    f.sim->add_asio_driver(kClsid, std::move(spec));
    // The lookup uses the class id given to `add_asio_driver`, so it has to follow that call.
    device = f.sim->asio_device(kClsid);
  }
  // Without a callback thread, blocks run only when the test calls `switch_buffers`, which makes
  // exact counts, positions and buffer contents possible.
  static SimAsioDriverSpec manual() {
    SimAsioDriverSpec s;
    s.callback_thread = false;
    return s;
  }
  OpenOutcome open(std::optional<ChannelPair> master = ChannelPair{0, 1}, std::optional<ChannelPair> cue = {},
                   uint8_t preset = 1, Custom custom = {}) {
    return open_output_stream(kId, master, cue, preset, custom, std::move(parts.mixer), parts.handle, true);
  }
  // Feeds steady levels to a stream through the mixer's command handle: the master level goes to
  // bus 1 and the cue level to bus 2. A level of 0 adds no source. The next `switch_buffers`
  // already renders what was pushed.
  void play(float master, float cue) {
    if (master != 0) push_mixer_command(*parts.handle, MixerCommand::add_source(std::make_unique<Level>(master), 1, 1.0f, false));
    if (cue != 0) push_mixer_command(*parts.handle, MixerCommand::add_source(std::make_unique<Level>(cue), 2, 1.0f, true));
  }
};

// Returns a fixed text for a successful open, so one comparison checks the outcome and a mismatch
// prints the actual failure text.
std::string failure(OpenOutcome& o) {
  auto* f = std::get_if<OpenFailure>(&o);
  return f ? f->text : "(opened)";
}

// `std::get` throws when the outcome holds a failure, so check `failure(o)` with an ASSERT first.
std::unique_ptr<OutputStream>& opened(OpenOutcome& o) { return std::get<std::unique_ptr<OutputStream>>(o); }

template <class T>
T read_le(const std::vector<uint8_t>& bytes, size_t at) {
  T v;
  std::memcpy(&v, bytes.data() + at, sizeof v);
  return v;
}

}  // namespace

// Checks the byte layout, little-endian, that each sample type number gets. The size of each
// expected byte list doubles as the expected result of `asio_sample_bytes`.
TEST(AsioSamples, ConversionPerType) {
  struct Case {
    int32_t type;
    float x;
    std::vector<uint8_t> bytes;
  };
  // Integer full scale is symmetric: -1.0 becomes minus the largest positive value, not the lowest
  // one. For type 17 that is -(2^23 - 1) = -8388607, or 0x800001, stored as 01 00 80. Types 24 to
  // 27 keep a smaller full scale in a sign-extended 32-bit word, so type 25 tops out at 2^17 - 1 =
  // 131071. Input beyond 1.0 is clamped for the float type 19 too, and NaN becomes 0 in the
  // integer types.
  const Case cases[] = {
      {16, 1.25f, {0xFF, 0x7F}},            // clamped: 32767
      {16, -1.0f, {0x01, 0x80}},            // -32767
      {16, 0.5f, {0x00, 0x40}},             // 16383.5 rounds away from zero: 16384
      {16, NAN, {0x00, 0x00}},
      {17, -1.0f, {0x01, 0x00, 0x80}},      // -8388607
      {17, 0.5f, {0x00, 0x00, 0x40}},       // 4194303.5 -> 4194304
      {18, 1.25f, {0xFF, 0xFF, 0xFF, 0x7F}},
      {18, -1.0f, {0x01, 0x00, 0x00, 0x80}},
      {18, NAN, {0, 0, 0, 0}},
      {19, 1.25f, {0x00, 0x00, 0x80, 0x3F}},  // 1.0f
      {20, -1.0f, {0, 0, 0, 0, 0, 0, 0xF0, 0xBF}},
      {24, -1.0f, {0x01, 0x80, 0xFF, 0xFF}},  // -32767 in 32 bits
      {25, 1.0f, {0xFF, 0xFF, 0x01, 0x00}},   // 131071
      {26, 1.0f, {0xFF, 0xFF, 0x07, 0x00}},   // 524287
      {27, -1.0f, {0x01, 0x00, 0x80, 0xFF}},  // -8388607
  };
  for (const auto& c : cases) {
    // One spare byte filled with 0xAA follows the sample; it must survive, which shows that the
    // write stayed within the sample's size.
    std::vector<uint8_t> out(c.bytes.size() + 1, 0xAA);
    write_asio_sample(out.data(), c.type, c.x);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end() - 1), c.bytes) << c.type << " " << c.x;
    EXPECT_EQ(out.back(), 0xAA) << "wrote past the sample, type " << c.type;
    EXPECT_EQ(asio_sample_bytes(c.type), c.bytes.size()) << c.type;
  }
  // A NaN stays NaN in the float types; an unknown type is not written.
  float f = 0;
  write_asio_sample(reinterpret_cast<uint8_t*>(&f), 19, NAN);
  EXPECT_TRUE(std::isnan(f));
  uint32_t untouched = 0x12345678;
  write_asio_sample(reinterpret_cast<uint8_t*>(&untouched), 22, 0.5f);
  EXPECT_EQ(untouched, 0x12345678u);
}

TEST(AsioHost, BufferSizeForPreset) {
  // The driver's smallest, largest and preferred sizes, then its granularity; -1 means that only
  // powers of two are allowed.
  const AsioBufferSizes sizes{64, 2048, 256, -1};
  // Preset 0 doubles the preferred 256 frames, preset 1 takes them as they are and preset 2 halves
  // them.
  EXPECT_EQ(asio_buffer_for_preset(0, sizes, 0), 512u);
  EXPECT_EQ(asio_buffer_for_preset(1, sizes, 0), 256u);
  EXPECT_EQ(asio_buffer_for_preset(2, sizes, 0), 128u);
  // Preset 3 takes the allowed size nearest to the request: 300 is 44 away from 256 but 212 away
  // from 512.
  EXPECT_EQ(asio_buffer_for_preset(3, sizes, 300), 256u);
  EXPECT_EQ(asio_buffer_for_preset(3, sizes, 384), 256u);  // a tie goes to the smaller size
  // A request below the driver's range ends at its minimum.
  EXPECT_EQ(asio_buffer_for_preset(3, sizes, 0), 64u);
}

TEST(AsioHost, Routes) {
  using R = std::vector<AsioRoute>;
  // A route reads as master side, device channel, cue side, where side 0 is left, 1 is right and
  // an empty side carries nothing. `{{}, 2, 0}` therefore sends the cue's left to device channel
  // 2.
  EXPECT_EQ(asio_routes(ChannelPair{0, 1}, ChannelPair{2, 3}, 4),
            (R{{0, 0, {}}, {1, 1, {}}, {{}, 2, 0}, {{}, 3, 1}}));
  // When both pairs name the same channel, it gets a single route that carries both sides, so the
  // channel is not listed twice.
  EXPECT_EQ(asio_routes(ChannelPair{0, 1}, ChannelPair{0, 1}, 4), (R{{0, 0, 0}, {1, 1, 1}}));
  // A master pair beyond the driver's channels falls back to the first two, or to the only one
  // when there is just one.
  EXPECT_EQ(asio_routes(ChannelPair{6, 7}, std::nullopt, 2), (R{{0, 0, {}}, {1, 1, {}}}));
  EXPECT_EQ(asio_routes(ChannelPair{6, 7}, std::nullopt, 1), (R{{0, 0, {}}}));
  EXPECT_EQ(asio_routes(ChannelPair{3, 3}, std::nullopt, 4), (R{{0, 3, {}}}));  // one channel carries the left only
  // Routes come out ordered by device channel, not by side: master {2, 0} puts its right side on
  // channel 0, ahead of its left on channel 2.
  EXPECT_EQ(asio_routes(ChannelPair{2, 0}, ChannelPair{1, 1}, 4), (R{{1, 0, {}}, {{}, 1, 0}, {0, 2, {}}}));
}

TEST(AsioHost, HalvesHoldTheConvertedMixForEverySampleType) {
  for (int32_t type : {16, 17, 18, 19, 20, 24, 25, 26, 27}) {
    SimAsioDriverSpec spec = AsioFixture::manual();
    spec.outputs = {{"Out 1", type}, {"Out 2", type}, {"Out 3", type}};
    AsioFixture fx(spec);
    // Master on 0/1 and headphones on 0/2: channel 0 carries master left + cue left.
    auto o = fx.open(ChannelPair{0, 1}, ChannelPair{0, 2});
    ASSERT_EQ(failure(o), "(opened)") << type;
    auto& stream = opened(o);
    EXPECT_EQ(stream->info.backend, "asio");
    EXPECT_EQ(stream->info.format.kind, asio_sample_format(type).kind);
    fx.play(0.75f, 0.5f);
    // Renders one block into half 1 only, so half 0 still shows what the host put there at open.
    fx.device->switch_buffers(1);
    ASSERT_EQ(fx.device->buffer_frames(), 256);
    const auto c0 = fx.device->half(0, 1), c1 = fx.device->half(1, 1), c2 = fx.device->half(2, 1);
    const size_t bytes = asio_sample_bytes(type);
    // The first and last of the 256 frames are compared, which catches a block that is offset or
    // only partly filled.
    for (size_t f : {size_t(0), size_t(255)}) {
      std::vector<uint8_t> want(bytes);
      write_asio_sample(want.data(), type, 1.0f);  // 0.75 + 0.5, clamped
      EXPECT_EQ(std::vector<uint8_t>(c0.begin() + f * bytes, c0.begin() + (f + 1) * bytes), want) << type;
      write_asio_sample(want.data(), type, 0.75f);
      EXPECT_EQ(std::vector<uint8_t>(c1.begin() + f * bytes, c1.begin() + (f + 1) * bytes), want) << type;
      write_asio_sample(want.data(), type, 0.5f);
      EXPECT_EQ(std::vector<uint8_t>(c2.begin() + f * bytes, c2.begin() + (f + 1) * bytes), want) << type;
    }
    // The other half was zeroed by the host, not rendered.
    for (uint8_t v : fx.device->half(0, 0)) ASSERT_EQ(v, 0) << type;
    // There is one level per routed device channel. Channel 0 is shared by master and cue, so four
    // sides need only three channels.
    EXPECT_EQ(stream->asio_shared->levels.size(), 3u);
    float level;
    // The level is stored as the bit pattern of a float in an integer atomic, so it is copied back
    // with memcpy. It reads 1.0 although the mix is 1.25, because it is taken after clamping.
    const uint32_t bits = stream->asio_shared->levels[0].load();
    std::memcpy(&level, &bits, 4);
    EXPECT_EQ(level, 1.0f);
    EXPECT_EQ(fx.device->output_ready_calls(), 2);  // the probe call at open and one per block
    shutdown_output_stream(std::move(stream));
    EXPECT_FALSE(asio_session_active());
    EXPECT_EQ(fx.device->live_objects(), 0);
  }
}

TEST(AsioHost, UnsupportedChannelTypeIsSkippedOrRefused) {
  SimAsioDriverSpec spec = AsioFixture::manual();
  // Only the middle output has an unsupported type, so the result depends on whether the chosen
  // pair includes channel 1.
  spec.outputs = {{"Out 1", 18}, {"Out 2", 22}, {"Out 3", 18}};
  {
    AsioFixture fx(spec);
    auto o = fx.open(ChannelPair{0, 1});
    EXPECT_EQ(failure(o),
              "Sim Card's output \u201cOut 2\u201d uses a sample format Vantz Tolve DJ doesn't support (type 22).");
    // A failed open also leaves its text in the details cache, under the output's id.
    EXPECT_EQ(cached_asio_details(kId)->error, failure(o));
  }
  AsioFixture fx(spec);
  auto o = fx.open(ChannelPair{0, 2});
  ASSERT_EQ(failure(o), "(opened)");
  // Buffers are made just for the routed channels; channel 1 is left out, so its type doesn't
  // matter here.
  EXPECT_EQ(fx.device->buffer_channels(), (std::vector<int32_t>{0, 2}));
  EXPECT_EQ(opened(o)->info.master_channels, (DeviceChannels{0, 2}));
}

// The second argument of `switch_buffers` is the driver's sample position. Each block should
// advance it by 256 frames, and an advance of more than one and a half blocks (384) counts as a
// dropout.
TEST(AsioHost, DropoutsLateCallsAndOverlap) {
  AsioFixture fx;
  auto o = fx.open();
  ASSERT_EQ(failure(o), "(opened)");
  auto& counters = *opened(o)->counters;
  fx.device->switch_buffers(0, 0);
  fx.device->switch_buffers(1, 256);
  EXPECT_EQ(counters.dropouts.load(), 0u);
  fx.device->switch_buffers(0, 640);  // 384 ahead: the limit, not a dropout
  EXPECT_EQ(counters.dropouts.load(), 0u);
  // 1025 - 640 = 385 frames, one over the limit. The time lost is the excess over a normal block:
  // 385 - 256 = 129 frames, or 2687 µs at 48000 Hz after integer division.
  fx.device->switch_buffers(1, 1025);
  EXPECT_EQ(counters.dropouts.load(), 1u);
  EXPECT_EQ(counters.dropout_us.load(), uint64_t(129) * 1'000'000 / 48000);
  EXPECT_EQ(counters.callbacks.load(), 4u);
  EXPECT_EQ(counters.frames.load(), 4u * 256);
  EXPECT_EQ(counters.late_wakeups.load(), 0u);
  // 2 x 5333 µs + 2000 µs without a call counts one late wake-up.
  std::this_thread::sleep_for(std::chrono::milliseconds(15));
  fx.device->switch_buffers(0);
  EXPECT_EQ(counters.late_wakeups.load(), 1u);
}

TEST(AsioHost, InvalidPositionKeepsTheLastOne) {
  SimAsioDriverSpec spec = AsioFixture::manual();
  AsioFixture fx(spec);
  auto o = fx.open();
  ASSERT_EQ(failure(o), "(opened)");
  auto& counters = *opened(o)->counters;
  fx.device->switch_buffers(0, 0);
  // The position query now fails, so the 100'000 passed next must not be used, and the stored
  // position stays 0. Had the failed call moved it on to 256, position 512 would look like a
  // normal step and no dropout would be counted.
  fx.device->update([](SimAsioDriverSpec& s) { s.position_result = -1; });
  fx.device->switch_buffers(1, 100'000);
  fx.device->update([](SimAsioDriverSpec& s) { s.position_result = vt::os::kAseOk; });
  fx.device->switch_buffers(0, 512);  // compared with 0: 512 is more than 384 ahead
  EXPECT_EQ(counters.dropouts.load(), 1u);
}

TEST(AsioHost, MessagesAnswersAndEffects) {
  EXPECT_EQ(on_asio_message(kAsioEngineVersion, 0, nullptr, nullptr), 2);  // without a session too
  // A selector the host doesn't handle is answered with 0, both when the driver asks whether it is
  // supported and, as with 9 below, when it is sent directly.
  EXPECT_EQ(on_asio_message(kAsioSelectorSupported, 4, nullptr, nullptr), 0);
  for (int32_t v : {2, 3, 5, 6, 7, 8, 15}) EXPECT_EQ(on_asio_message(kAsioSelectorSupported, v, nullptr, nullptr), 1) << v;
  EXPECT_EQ(on_asio_message(9, 0, nullptr, nullptr), 0);
  AsioFixture fx;
  auto o = fx.open();
  ASSERT_EQ(failure(o), "(opened)");
  auto& shared = *opened(o)->asio_shared;
  EXPECT_EQ(fx.device->message(kAsioOverload, 0), 1);
  EXPECT_EQ(fx.device->message(kAsioOverload, 0), 1);
  EXPECT_EQ(shared.overloads.load(), 2u);
  // A latency change is read again by the session thread.
  fx.device->update([](SimAsioDriverSpec& s) { s.output_latency = 1000; });
  EXPECT_EQ(fx.device->message(kAsioLatenciesChanged, 0), 1);
  // The control panel is opened through a flag that the session thread picks up, so the test sets
  // the flag and waits for the effect.
  shared.panel_requested = true;
  // Waits at most about a second (200 rounds of 5 ms) for both effects. The buffers keep
  // switching, with `i & 1` alternating the halves, because this driver has no callback thread and
  // a silent driver would end the session.
  for (int i = 0; i < 200 && (shared.output_latency.load() != 1000 || fx.device->control_panels() == 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5)), fx.device->switch_buffers(i & 1);
  EXPECT_EQ(shared.output_latency.load(), 1000);
  // Exactly one panel shows that the request is used up once served, not repeated on each round.
  EXPECT_EQ(fx.device->control_panels(), 1);
}

// Each way for a running session to end by itself must report the right exit kind and still clean
// up fully. A reset request and a rate change both ask for a reset, while a driver that stops
// calling counts as lost.
TEST(AsioHost, ResetRateChangeAndSilenceEndTheSession) {
  struct Case {
    const char* what;
    std::function<void(vt::os::SimAsioDevice&)> act;
    StreamExit::Kind exit;
  };
  const Case cases[] = {
      {"reset request", [](auto& d) { EXPECT_EQ(d.message(kAsioResetRequest, 0), 1); },
       StreamExit::Kind::reset_requested},
      {"rate change", [](auto& d) { d.rate_changed(44100.0); }, StreamExit::Kind::reset_requested},
      {"silence", [](auto& d) { d.stall(true); }, StreamExit::Kind::lost},
  };
  for (const auto& c : cases) {
    SimAsioDriverSpec spec;  // with its own callback thread
    AsioFixture fx(spec);
    auto o = fx.open();
    ASSERT_EQ(failure(o), "(opened)") << c.what;
    auto& stream = opened(o);
    EXPECT_TRUE(asio_session_active());
    EXPECT_TRUE(fx.device->playing());
    const auto t0 = std::chrono::steady_clock::now();
    // The driver has to be playing before the event arrives; otherwise the silence case would test
    // a stream that never started, and the callback count checked at the end could be 0.
    while (stream->counters->callbacks.load() == 0 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(2))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    c.act(*fx.device);
    // The session must finish before `shutdown_output_thread` is called, so that the exit kind
    // comes from the driver's event and not from the shutdown. The 5 seconds run from `t0` and
    // include the wait for the first callback.
    while (!output_thread_finished(*stream) && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(output_thread_finished(*stream)) << c.what;
    EXPECT_EQ(shutdown_output_thread(*stream).kind, c.exit) << c.what;
    EXPECT_TRUE(stream->parked_mixer) << c.what;  // the mixer came back
    EXPECT_FALSE(fx.device->playing()) << c.what;
    EXPECT_EQ(fx.device->buffer_frames(), 0) << c.what;  // buffers disposed
    EXPECT_FALSE(asio_session_active()) << c.what;
    EXPECT_GT(stream->counters->callbacks.load(), 0u) << c.what;
  }
}

TEST(AsioHost, SecondAsioOutputIsRefusedWhilePlaying) {
  AsioFixture fx;
  auto first = fx.open();
  ASSERT_EQ(failure(first), "(opened)");
  MixerParts other = create_mixer();
  auto second = open_output_stream(kId, ChannelPair{0, 1}, std::nullopt, 1, {}, std::move(other.mixer), other.handle, false);
  EXPECT_NE(failure(second).find("Another ASIO driver is already playing"), std::string::npos);
  // A refused open hands the mixer back inside the failure, so the caller can go on using it with
  // another output.
  EXPECT_TRUE(std::get<OpenFailure>(second).mixer);
  // Shutting down the first stream is what frees the one-driver slot.
  shutdown_output_stream(std::move(opened(first)));
  EXPECT_FALSE(asio_session_active());
}

TEST(AsioHost, RatesAndBufferFromTheDriver) {
  struct Case {
    const char* what;
    double rate;
    uint8_t preset;
    Custom custom;
    std::vector<double> set_calls;
    uint32_t plays_at;
    uint32_t buffer;
  };
  // `Custom` gives the buffer frames and then the rate, both used with preset 3. A rate of 48000.3
  // counts as 48000, so the driver isn't asked to switch. A request for 1000 frames becomes 1024,
  // the nearest size. 96000 isn't accepted by the driver, so its rate stays at 44100 and no set
  // call is made.
  const Case cases[] = {
      {"custom rate already in force", 48000.3, 3, Custom{false, 300, 48000}, {}, 48000, 256},
      {"custom rate switched", 44100, 3, Custom{false, 1000, 48000}, {48000}, 48000, 1024},
      {"custom rate the driver refuses keeps its own", 44100, 3, Custom{false, 64, 96000}, {}, 44100, 64},
      {"driver without a rate gets 48000", 0, 0, {}, {48000}, 48000, 512},
      {"low latency", 48000, 2, {}, {}, 48000, 128},
  };
  for (const auto& c : cases) {
    SimAsioDriverSpec spec = AsioFixture::manual();
    spec.rate = c.rate;
    AsioFixture fx(spec);
    auto o = fx.open(ChannelPair{0, 1}, std::nullopt, c.preset, c.custom);
    ASSERT_EQ(failure(o), "(opened)") << c.what;
    EXPECT_EQ(fx.device->set_rate_calls(), c.set_calls) << c.what;
    EXPECT_EQ(opened(o)->info.plan, (StreamPlan{c.plays_at, c.buffer, c.buffer, false, false})) << c.what;
    // Latency comes from the 256 frames the driver reports, not from the buffer size: 5.33 ms at
    // 48000 Hz even when the buffer is 512 frames.
    EXPECT_DOUBLE_EQ(opened(o)->info.reported_latency_ms, 256.0 * 1000.0 / c.plays_at) << c.what;
    const auto cached = cached_asio_details(kId);
    ASSERT_TRUE(cached) << c.what;
    EXPECT_EQ(cached->output_latency, 256) << c.what;
    // The cache may keep the driver's fractional rate, such as 48000.3, so it is rounded before
    // the comparison.
    EXPECT_EQ(std::lround(cached->rate), long(c.plays_at)) << c.what;
  }
}

// Makes the open fail at successive steps, from init to start. The driver's own message is trimmed
// and ends with one full stop, while known error codes are turned into a reason.
TEST(AsioHost, OpenFailures) {
  struct Case {
    const char* what;
    std::function<void(SimAsioDriverSpec&)> change;
    std::string text;
  };
  const Case cases[] = {
      {"init refused with a message", [](auto& s) { s.init_result = 0, s.error_message = "  No device  "; },
       "Sim Card didn't start: No device."},
      {"init refused silently", [](auto& s) { s.init_result = 0; }, "Sim Card didn't start."},
      {"no outputs", [](auto& s) { s.outputs.clear(); }, "Sim Card has no outputs."},
      {"no rate at all", [](auto& s) { s.rate = 0, s.accepted_rates.clear(); },
       "Sim Card didn't say its sample rate (is its hardware connected and switched on?)."},
      {"buffer too large", [](auto& s) { s.min_buffer = s.max_buffer = s.preferred_buffer = 16384, s.granularity = 0; },
       "Sim Card's buffer size (16384 frames) is outside what Vantz Tolve DJ handles (up to 8192). Change it in the "
       "driver's settings."},
      {"buffers refused: not present", [](auto& s) { s.create_buffers_result = -1000; },
       "Sim Card didn't make its buffers (256 frames): the hardware isn't there (unplugged or switched off?)."},
      {"buffers refused: other code", [](auto& s) { s.create_buffers_result = -1; },
       "Sim Card didn't make its buffers (256 frames): it answered with an error."},
      {"null halves", [](auto& s) { s.gives_no_buffer = true; }, "Sim Card gave no buffer for an output."},
      {"start refused", [](auto& s) { s.start_result = -996; }, "Sim Card didn't start playing: its clock isn't running."},
  };
  for (const auto& c : cases) {
    SimAsioDriverSpec spec = AsioFixture::manual();
    c.change(spec);
    AsioFixture fx(spec);
    auto o = fx.open();
    EXPECT_EQ(failure(o), c.text) << c.what;
    // Whichever step fails, the mixer comes back, the text is cached, the slot is free, the driver
    // object is released and no buffers remain.
    EXPECT_TRUE(std::get<OpenFailure>(o).mixer) << c.what;
    EXPECT_EQ(cached_asio_details(kId)->error, c.text) << c.what;
    EXPECT_FALSE(asio_session_active()) << c.what;
    EXPECT_EQ(fx.device->live_objects(), 0) << c.what;
    EXPECT_EQ(fx.device->buffer_frames(), 0) << c.what;
  }
  {
    AsioFixture fx;
    auto rate = fx.open(ChannelPair{0, 1}, std::nullopt, 3, Custom{false, 256, 48000});
    EXPECT_EQ(failure(rate), "(opened)");
  }
  {
    SimAsioDriverSpec spec = AsioFixture::manual();
    spec.rate = 44100;
    // The driver accepts 48000 when asked but then fails to switch. That is an error, unlike a
    // rate it doesn't accept, where the stream opens at the driver's own rate.
    spec.set_rate_result = -998;
    AsioFixture fx(spec);
    auto o = fx.open(ChannelPair{0, 1}, std::nullopt, 3, Custom{false, 256, 48000});
    EXPECT_EQ(failure(o), "Sim Card didn't switch to 48000 Hz.");
  }
}

TEST(AsioHost, DriverCreation) {
  FreshSim f;
  const AsioDriverEntry standin{"asio:STANDIN", "Stand-in", "{00000000-0000-0000-0000-000000000000}"};
  EXPECT_EQ(create_asio_driver(standin, nullptr).error_text(), "The stand-in driver didn't load.");
  // The class id can't be parsed, so the message blames the registration and carries no load error
  // code.
  const AsioDriverEntry damaged{"asio:XYZ", "Broken", "{XYZ}"};
  EXPECT_EQ(create_asio_driver(damaged, nullptr).error_text(), "Broken: its registration is damaged.");
  // A well-formed class id that nobody registered gets as far as loading; 0x80040154 is the COM
  // error for an unregistered class.
  const AsioDriverEntry missing{"asio:0A1B2C3D-0000-4000-8000-000000000000", "Gone",
                                "{0A1B2C3D-0000-4000-8000-000000000000}"};
  EXPECT_EQ(create_asio_driver(missing, nullptr).error_text(), "Gone: the driver didn't load (0x80040154).");
  FreshSim g;
  MixerParts parts = create_mixer();
  // The id matches no installed driver, so the message can't name one and uses a general text.
  auto o = open_output_stream("asio:NOPE", ChannelPair{0, 1}, std::nullopt, 1, {}, std::move(parts.mixer), parts.handle, true);
  EXPECT_EQ(failure(o), "This ASIO driver isn't installed on this PC any more.");
}

TEST(AsioProbe, AnswersForADriverThatIsNotPlaying) {
  SimAsioDriverSpec spec = AsioFixture::manual();
  spec.rate = 44100;
  AsioFixture fx(spec);
  const auto entry = find_asio_driver(kId).value();
  auto first = probe_asio_driver(entry, kId);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->outputs.size(), 2u);
  EXPECT_EQ(first->rate, 44100.0);  // never switched
  // A probe only looks: it sets no rate, starts nothing, and leaves neither buffers nor a driver
  // object behind.
  EXPECT_TRUE(fx.device->set_rate_calls().empty());
  EXPECT_FALSE(fx.device->playing());
  EXPECT_EQ(fx.device->buffer_frames(), 0);
  EXPECT_EQ(fx.device->live_objects(), 0);
  auto second = probe_asio_driver(entry, kId);
  ASSERT_TRUE(second);
  // The JSON forms are compared to cover the details as a whole. A repeated probe must give the
  // same answer, and the cache must hold it too.
  EXPECT_EQ(asio_details_json(*first), asio_details_json(*second));
  EXPECT_EQ(asio_details_json(*cached_asio_details(kId)), asio_details_json(*second));

  // A key in another letter case is kept as given.
  const std::string lower = "asio:0a1b2c3d-0000-4000-8000-00000000abcd";
  ASSERT_TRUE(probe_asio_driver(entry, lower));
  EXPECT_TRUE(cached_asio_details(lower));

  // A failing init keeps what the earlier look found and adds the text.
  fx.device->update([](SimAsioDriverSpec& s) { s.init_result = 0, s.error_message = "busy"; });
  auto failed = probe_asio_driver(entry, kId);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error_text(), "Sim Card didn't start: busy.");
  const auto kept = cached_asio_details(kId);
  EXPECT_EQ(kept->error, failed.error_text());
  EXPECT_EQ(kept->outputs.size(), 2u);
}
