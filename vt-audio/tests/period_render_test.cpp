/*
 * Renders single periods into a device buffer held in memory and checks the exact bytes, with no
 * audio thread involved. Sources are queued to a mixer, which fills a master and a cue bus.
 * `render_wasapi_period` then adds each bus to its routed channels, clamps the sum, converts it to
 * the device's sample kind and releases the buffer. Frame and timing counters move only when both
 * buffer calls succeed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "vt-audio/outputs/period_render.h"

using namespace vt::audio;

namespace {

// Adds a fixed stereo pair to every frame, forever.
struct PairSource final : SignalSource {
  PairSource(float l, float r) : left(l), right(r) {}
  bool render(std::span<float> buf, uint32_t) override {
    // Adds to the buffer and never overwrites it, so several sources on one bus sum.
    for (size_t i = 0; i + 1 < buf.size(); i += 2) buf[i] += left, buf[i + 1] += right;
    return true;
  }
  float left, right;
};

// A device buffer in memory; either call can be made to fail.
struct MemoryRenderClient final : vt::os::AudioRenderClient {
  // The 0xEE filling makes bytes that were never written recognisable.
  std::vector<uint8_t> bytes = std::vector<uint8_t>(65536, 0xEE);
  std::optional<uint32_t> get_error, release_error;
  uint32_t released = 0;
  vt::os::AudioResult<uint8_t*> get_buffer(uint32_t) override {
    if (get_error) return vt::os::AudioError{*get_error, {}};
    return bytes.data();
  }
  vt::os::AudioStatus release_buffer(uint32_t frames, uint32_t) override {
    if (release_error) return vt::os::AudioError{*release_error, {}};
    // Only a successful release counts its frames.
    released += frames;
    return vt::os::AudioDone{};
  }
};

// `ctx` holds raw pointers to the members beside it, so a Period must stay where it was
// constructed.
struct Period {
  MixerParts parts = create_mixer();
  MemoryRenderClient device;
  StreamCounters counters;
  PeriodContext ctx;

  Period(WaveFormat format, std::optional<DeviceChannels> master, std::optional<DeviceChannels> cue,
         uint32_t capacity = 64) {
    ctx.render_client = &device;
    ctx.counters = &counters;
    ctx.period_us = 10'000;
    ctx.mixer = parts.mixer.get();
    // Both buses are interleaved stereo whatever the device has, hence two floats per frame.
    // `capacity` is the largest period in frames that a test may render.
    ctx.master.assign(2 * capacity, 0.0f);
    ctx.cue.assign(2 * capacity, 0.0f);
    ctx.format = format;
    ctx.master_route = master;
    ctx.cue_route = cue;
    // One device frame, with one float per device channel.
    ctx.frame.assign(format.channels, 0.0f);
  }
  // The source is handed over to the mixer through its command queue and is heard from the next
  // rendered period on.
  void add(float l, float r, bool to_cue) {
    ASSERT_TRUE(push_mixer_command(*parts.handle,
                                   MixerCommand::add_source(std::make_unique<PairSource>(l, r), 1, 1.0f, to_cue)));
  }
  // `sample` counts across interleaved channels: on four channels, channel 2 of frame 3 is sample
  // 14. The copy avoids reading a float through a byte pointer.
  float f32(size_t sample) const {
    float v;
    std::memcpy(&v, device.bytes.data() + 4 * sample, 4);
    return v;
  }
};

constexpr WaveFormat kFloat4{48000, 4, 32, 32, SampleKind::float32};
constexpr WaveFormat kFloat2{48000, 2, 32, 32, SampleKind::float32};

}  // namespace

TEST(PeriodRender, BusesGoToTheirRoutedChannels) {
  Period p(kFloat4, DeviceChannels{0, 1}, DeviceChannels{2, 3});
  p.add(0.25f, -0.5f, false);
  p.add(0.125f, 0.75f, true);
  ASSERT_TRUE(render_wasapi_period(p.ctx, 8, 48000, 0).ok());
  for (size_t i = 0; i < 8; ++i) {
    // Exact comparison works because these levels are binary fractions at gain 1.
    EXPECT_EQ(p.f32(4 * i + 0), 0.25f);
    EXPECT_EQ(p.f32(4 * i + 1), -0.5f);
    EXPECT_EQ(p.f32(4 * i + 2), 0.125f);
    EXPECT_EQ(p.f32(4 * i + 3), 0.75f);
  }
  EXPECT_EQ(p.device.released, 8u);
  EXPECT_EQ(p.counters.frames.load(), 8u);
}

// Channels without a route must be written as zeros, since the buffer starts out full of 0xEE. A
// pair may also run backwards: {3, 1} puts the left side on channel 3 and the right on 1.
TEST(PeriodRender, SharedChannelsSumBeforeTheClampAndUnroutedStaySilent) {
  struct Case {
    std::optional<DeviceChannels> master, cue;
    std::vector<float> expected;  // one frame of a 4-channel device
  };
  const Case cases[] = {
      {DeviceChannels{0, 1}, DeviceChannels{0, 1}, {1.0f, 0.25f, 0.0f, 0.0f}},  // 0.75 + 0.5 clamps; -0.25 + 0.5
      {DeviceChannels{2, 2}, std::nullopt, {0.0f, 0.0f, 0.5f, 0.0f}},           // left + right on one channel
      {std::nullopt, DeviceChannels{3, 1}, {0.0f, 0.5f, 0.0f, 0.5f}},
      {std::nullopt, std::nullopt, {0.0f, 0.0f, 0.0f, 0.0f}},
  };
  for (const auto& c : cases) {
    Period p(kFloat4, c.master, c.cue);
    p.add(0.75f, -0.25f, false);
    p.add(0.5f, 0.5f, true);
    ASSERT_TRUE(render_wasapi_period(p.ctx, 4, 48000, 0).ok());
    // Looks at the last of the four frames, so a render that stopped early would show.
    for (size_t ch = 0; ch < 4; ++ch) EXPECT_EQ(p.f32(4 * 3 + ch), c.expected[ch]) << ch;
  }
}

// Integer kinds scale by their largest positive value and truncate: 0.5 * 32767 = 16383.5 gives
// 16383. The range is therefore symmetric and -1.0 gives -32767, not -32768. NaN becomes 0 in the
// integer kinds but passes through as float.
TEST(PeriodRender, SampleConversion) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float x;
    int32_t i16, i24, i32;
  };
  const Case cases[] = {
      {0.0f, 0, 0, 0},
      {1.0f, 32767, 8388607, 2147483647},
      {-1.0f, -32767, -8388607, -2147483647},
      {1.5f, 32767, 8388607, 2147483647},
      {-1.5f, -32767, -8388607, -2147483647},
      {inf, 32767, 8388607, 2147483647},
      {-inf, -32767, -8388607, -2147483647},
      {0.5f, 16383, 4194303, 1073741823},     // truncated toward zero
      {-0.5f, -16383, -4194303, -1073741823},
      {0.25f, 8191, 2097151, 536870911},
      {1e-6f, 0, 8, 2147},
      {nan, 0, 0, 0},
  };
  auto read = [](const uint8_t* b, int bytes) {
    uint32_t u = 0;
    for (int i = 0; i < bytes; ++i) u |= uint32_t(b[i]) << (8 * i);
    // For -16383 the two bytes read 0xC001; bit 15 is set, so the upper 16 bits are filled with
    // ones. Four bytes need no extension, and shifting by 32 would be undefined.
    if (bytes < 4 && (u >> (8 * bytes - 1)) & 1) u |= ~0u << (8 * bytes);  // sign-extend
    return int32_t(u);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    // The kinds are written from narrow to wide, so the byte after each sample still holds 0xAA
    // when it is checked.
    uint8_t out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    write_device_sample(out, SampleKind::int16, c.x);
    EXPECT_EQ(read(out, 2), c.i16);
    EXPECT_EQ(out[2], 0xAA);  // only the sample's own bytes are written
    write_device_sample(out, SampleKind::int24_packed, c.x);
    EXPECT_EQ(read(out, 3), c.i24);
    EXPECT_EQ(out[3], 0xAA);
    write_device_sample(out, SampleKind::int32, c.x);
    EXPECT_EQ(read(out, 4), c.i32);
    write_device_sample(out, SampleKind::float32, c.x);
    float f;
    std::memcpy(&f, out, 4);
    if (std::isnan(c.x)) {
      EXPECT_TRUE(std::isnan(f));
    } else {
      EXPECT_EQ(f, std::clamp(c.x, -1.0f, 1.0f));
    }
  }
}

// Bytes are little-endian: 0.5 as 16-bit is 16383 or 0x3FFF, stored FF 3F, and -1.5 clamps to
// -32767 or 0x8001, stored 01 80.
TEST(PeriodRender, DeviceLayoutsPerKind) {
  struct Case {
    WaveFormat format;
    std::vector<uint8_t> first_frame;  // master 0.5 / -1.5 on channels 0 and 1
  };
  const Case cases[] = {
      {{48000, 2, 16, 16, SampleKind::int16}, {0xFF, 0x3F, 0x01, 0x80}},
      {{48000, 2, 24, 24, SampleKind::int24_packed}, {0xFF, 0xFF, 0x3F, 0x01, 0x00, 0x80}},
      {{48000, 2, 32, 24, SampleKind::int32}, {0xFF, 0xFF, 0xFF, 0x3F, 0x01, 0x00, 0x00, 0x80}},  // full 32 bits
  };
  for (const auto& c : cases) {
    Period p(c.format, DeviceChannels{0, 1}, std::nullopt);
    p.add(0.5f, -1.5f, false);
    ASSERT_TRUE(render_wasapi_period(p.ctx, 2, 48000, 0).ok());
    const size_t n = c.first_frame.size();
    EXPECT_EQ(std::vector<uint8_t>(p.device.bytes.begin(), p.device.bytes.begin() + n), c.first_frame);
    EXPECT_EQ(std::vector<uint8_t>(p.device.bytes.begin() + n, p.device.bytes.begin() + 2 * n), c.first_frame);
    EXPECT_EQ(p.device.bytes[2 * n], 0xEE);  // nothing past the frames asked for
  }
}

TEST(PeriodRender, BlockIsStampedWithWhenItIsHeard) {
  Period p(kFloat2, DeviceChannels{0, 1}, std::nullopt);
  // The clock is read on both sides of the call, so the stamp is bounded without a tolerance.
  const int64_t before = now_us();
  ASSERT_TRUE(render_wasapi_period(p.ctx, 16, 48000, 480).ok());
  const int64_t after = now_us();
  // 480 frames of padding at 48 kHz plus a 10 ms period.
  EXPECT_GE(int64_t(p.parts.mixer->output_time_us), before + 20'000);
  EXPECT_LE(int64_t(p.parts.mixer->output_time_us), after + 20'000);

  // The measured delay replaces the estimate and isn't added to it: with the same 480 frames of
  // padding the stamp is now 7 ms ahead, not 20.
  p.counters.device_delay_us = 7'000;  // a measured delay takes over
  const int64_t before2 = now_us();
  ASSERT_TRUE(render_wasapi_period(p.ctx, 16, 48000, 480).ok());
  EXPECT_GE(int64_t(p.parts.mixer->output_time_us), before2 + 7'000);
  EXPECT_LE(int64_t(p.parts.mixer->output_time_us), now_us() + 7'000);
  EXPECT_EQ(p.counters.frames.load(), 32u);
  EXPECT_GE(p.counters.render_us_total.load(), p.counters.max_render_us.load());
}

TEST(PeriodRender, FailedBufferCallsChangeNothing) {
  Period p(kFloat2, DeviceChannels{0, 1}, std::nullopt);
  p.device.get_error = vt::os::kAudioDeviceInvalidated;
  // A marker value that any render would overwrite.
  p.parts.mixer->output_time_us = 123;
  auto got = render_wasapi_period(p.ctx, 16, 48000, 0);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().code, vt::os::kAudioDeviceInvalidated);
  EXPECT_EQ(p.parts.mixer->output_time_us, 123u);  // the mixer was not asked for audio
  EXPECT_EQ(p.device.bytes[0], 0xEE);

  p.device.get_error.reset();
  // This time the buffer is obtained and only its release fails, which must still leave frames and
  // render time uncounted.
  p.device.release_error = vt::os::kAudioFail;
  got = render_wasapi_period(p.ctx, 16, 48000, 0);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().code, vt::os::kAudioFail);
  EXPECT_EQ(p.counters.frames.load(), 0u);
  EXPECT_EQ(p.counters.render_us_total.load(), 0u);
}
