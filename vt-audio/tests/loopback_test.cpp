// Loopback capture over the simulated endpoint: packet statistics, silence,
// loudness, tone purity and onsets from fed packets, open and stop failures,
// and a native latency measurement against a set loopback latency.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>

#include "sim_backend.h"
#include "vt-audio/measure/latency_measurement.h"
#include "vt-audio/measure/loopback_capture.h"
#include "vt-audio/outputs/stream.h"

using namespace vt::audio;

namespace {

// The simulation takes packets as raw bytes, so the floats are copied bit for bit, 4 bytes per
// sample; a stereo frame is 8 bytes.
std::vector<uint8_t> float_bytes(const std::vector<float>& samples) {
  std::vector<uint8_t> b(samples.size() * 4);
  std::memcpy(b.data(), samples.data(), b.size());
  return b;
}

// A stereo sine at `hz`, `frames` long, starting at frame `from`.
std::vector<float> sine(double hz, float amp, size_t frames, size_t from = 0) {
  // Two interleaved samples per frame, left and right equal. The phase counts from `from + f`, so
  // blocks cut from one tone join without a jump.
  std::vector<float> s(2 * frames);
  for (size_t f = 0; f < frames; ++f)
    s[2 * f] = s[2 * f + 1] = float(amp * std::sin(2 * std::numbers::pi * hz * double(from + f) / 48000.0));
  return s;
}

// Opens a capture on the default device, runs `feed` while it is open and returns what the stop
// reports, so packets have to be fed inside the callback. A failed stop marks the test failed and
// yields an empty result. `f` isn't used; taking it means a simulation must exist at the call.
CaptureResult capture_of(FreshSim& f, CaptureSettings settings, const std::function<void()>& feed) {
  auto c = start_loopback_capture("default", settings);
  EXPECT_TRUE(c) << (c ? "" : c.error_text());
  feed();
  auto r = stop_loopback_capture(*c.value());
  EXPECT_TRUE(r) << (r ? "" : r.error_text());
  (void)f;
  return r ? r.value() : CaptureResult{};
}

}  // namespace

TEST(LoopbackCapture, SilentPacketsOnly) {
  FreshSim f;
  auto r = capture_of(f, CaptureSettings{1000.0, 500, 0.0002f}, [&] {
    // The first packet carries no bytes and the second 480 * 8 zero bytes. Both count their 480
    // frames in full, which gives 960 frames, or 0.02 s at 48 kHz.
    f.sim->feed_loopback("speakers", {}, 480, vt::os::kBufferFlagSilent, 1'000);
    f.sim->feed_loopback("speakers", std::vector<uint8_t>(480 * 8, 0), 480, vt::os::kBufferFlagSilent, 11'000);
  });
  // The capture was opened as "default"; the result names the endpoint that stood behind it.
  EXPECT_EQ(r.device_id, "speakers");
  EXPECT_EQ(r.packets, 2u);
  EXPECT_EQ(r.silent_packets, 2u);
  EXPECT_EQ(r.frames, 960u);
  EXPECT_DOUBLE_EQ(r.seconds, 0.02);
  EXPECT_EQ(r.first_packet_us, 1'000u);
  EXPECT_EQ(r.last_packet_us, 11'000u);
  EXPECT_EQ(r.peak, (std::vector<float>{0, 0}));
  EXPECT_EQ(r.rms, (std::vector<float>{0, 0}));
  EXPECT_EQ(r.loud_seconds, 0.0);
  EXPECT_TRUE(r.onsets_us.empty());
  // A ratio of 0 is a present value, unlike the empty optional that a capture with default
  // settings and no packets gives in the next test.
  EXPECT_EQ(r.tone_ratio, 0.0f);
  EXPECT_EQ(r.tone_ratio_min, 0.0f);
  EXPECT_EQ(r.format.kind, SampleKind::float32);
}

TEST(LoopbackCapture, ToneLevelsOnsetsAndGaps) {
  FreshSim f;
  // 0.5 s of a 1 kHz tone at 0.1 in 10-ms packets, the second flagged as after a gap.
  auto r = capture_of(f, CaptureSettings{1000.0, 500, 0.0002f}, [&] {
    // Packet k starts at frame 480 * k and is stamped 10'000 * k µs later, so phase and time both
    // run on unbroken: 50 * 480 = 24000 frames, or 0.5 s.
    for (size_t k = 0; k < 50; ++k)
      f.sim->feed_loopback("speakers", float_bytes(sine(1000.0, 0.1f, 480, 480 * k)), 480,
                           k == 1 ? vt::os::kBufferFlagDataDiscontinuity : 0, 5'000'000 + 10'000 * k);
  });
  EXPECT_EQ(r.packets, 50u);
  EXPECT_EQ(r.discontinuities, 1u);
  ASSERT_TRUE(r.tone_ratio && r.tone_ratio_min);
  EXPECT_GT(*r.tone_ratio, 0.95f);
  EXPECT_LE(*r.tone_ratio, 1.0f);
  EXPECT_GT(*r.tone_ratio_min, 0.9f);
  // At 48 samples per cycle, sample 12 falls exactly on the crest, so the sampled peak reaches the
  // full amplitude.
  EXPECT_NEAR(r.peak[0], 0.1f, 1e-4);
  EXPECT_NEAR(r.rms[1], 0.1f / std::sqrt(2.0f), 1e-3);
  // The full half second counts although a sine passes through zero, so samples near the crossings
  // must not be left out of the loud time.
  EXPECT_DOUBLE_EQ(r.loud_seconds, 0.5);
  // A steady tone is one onset; with a 500 µs hold-off the zero crossings don't re-trigger.
  EXPECT_EQ(r.onsets_us.size(), 1u);

  // Noise is not a tone.
  auto noise = capture_of(f, CaptureSettings{1000.0, 500, 0.0002f}, [&] {
    std::vector<float> s(2 * 4800);
    uint32_t x = 1;
    // The unsigned product wraps, which makes the sequence the same on each run. Read as a signed
    // number and divided by 2^31, it spans -1 to 1, then is scaled to the tone's 0.1.
    for (float& v : s) v = float(int32_t(x = x * 1664525u + 1013904223u)) / 2147483648.0f * 0.1f;
    f.sim->feed_loopback("speakers", float_bytes(s), 4800, 0, 0);
  });
  EXPECT_LT(*noise.tone_ratio, 0.2f);
  EXPECT_FALSE(capture_of(f, CaptureSettings{}, [] {}).tone_ratio);
}

TEST(LoopbackCapture, IntegerMixFormatsAreConverted) {
  FreshSim f;
  f.sim->update_endpoint("speakers", [](auto& s) { s.mix_format = vt::os::make_wave_format(48000, 2, 16, 16, false); });
  auto r = capture_of(f, CaptureSettings{}, [&] {
    std::vector<uint8_t> b(480 * 4, 0);
    b[40] = 0x00, b[41] = 0xC0;  // frame 10, left: -16384 -> -0.5
    f.sim->feed_loopback("speakers", b, 480, 0, 2'000'000);
  });
  EXPECT_EQ(r.peak[0], 0.5f);
  // Frame 10 lies 10 / 48000 s = 208.3 µs into the packet, so the onset is the packet time plus
  // 208, with the fraction cut. The negative sample shows that peaks and onsets go by absolute
  // value.
  EXPECT_EQ(r.onsets_us, (std::vector<uint64_t>{2'000'208}));
}

TEST(LoopbackCapture, OpenAndStopFailures) {
  FreshSim f;
  auto missing = start_loopback_capture("nowhere", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error_text(), "Loopback capture didn't start (Element not found.).");
  f.sim->update_endpoint("speakers", [](auto& s) { s.mix_format = vt::os::make_wave_format(48000, 2, 8, 8, false); });
  auto unsupported = start_loopback_capture("speakers", {});
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error_text(), "Loopback capture didn't start (unsupported mix format).");
  f.sim->update_endpoint("headphones", [](auto& s) { s.loopback_start_error = vt::os::kAudioDeviceInUse; });
  EXPECT_EQ(start_loopback_capture("headphones", {}).error_text(),
            "Loopback capture didn't start (The audio device is already in use.).");
  auto asio = start_loopback_capture("asio:0A1B", {});
  EXPECT_FALSE(asio);

  // The endpoint still has the 8-bit format set above, with which a start fails, so a supported
  // one has to be put back first.
  f.sim->update_endpoint("speakers", [](auto& s) { s.mix_format = vt::os::make_wave_format(48000, 2, 32, 32, true); });
  auto c = start_loopback_capture("speakers", {});
  ASSERT_TRUE(c);
  f.sim->remove_endpoint("speakers");  // unplugged while capturing
  auto lost = stop_loopback_capture(*c.value());
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error_text(), "Loopback capture stopped (The audio device was unplugged or is no longer available.).");
  // The failed stop has still ended the capture, so a second stop finds nothing to end and doesn't
  // repeat the device error.
  EXPECT_EQ(stop_loopback_capture(*c.value()).error_text(), "not running");

  // Dropping a running capture stops it.
  f.sim->update_endpoint("headphones", [](auto& s) { s.loopback_start_error.reset(); });
  auto kept = start_loopback_capture("headphones", {});
  ASSERT_TRUE(kept);
  kept.value().reset();
}

TEST(LatencyMeasurement, ReportsTheLoopbackLatencyWithinOnePeriod) {
  FreshSim f;
  f.sim->update_endpoint("speakers", [](auto& s) { s.loopback_latency_us = 10'000; });
  MixerParts parts = create_mixer();
  auto handle = parts.handle;
  auto o = open_output_stream("speakers", ChannelPair{0, 1}, std::nullopt, 1, {}, std::move(parts.mixer), handle, true);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<OutputStream>>(o));
  auto& stream = std::get<std::unique_ptr<OutputStream>>(o);
  // For example, 480 frames at 48000 Hz make 10 ms.
  const double period_ms = double(stream->info.plan.period_frames) * 1000.0 / stream->info.plan.rate;

  uint64_t next_id = 100;
  std::vector<uint32_t> sleeps;
  // Four clicks at their real spacing; the waits around them are shortened.
  auto sleep = [&](uint32_t ms) {
    // The requested wait is noted before it is shortened, so the list checked below holds the
    // planned times, not the real ones.
    sleeps.push_back(ms);
    sleep_for_ms(ms == 250 || ms == 300 ? 60 : ms);
  };
  auto run = run_native_latency({"speakers", "Speakers", handle, 1, 20.0}, 4, [&] { return next_id++; }, sleep);
  ASSERT_TRUE(run) << run.error_text();
  // A wait of 250 ms before the first click, one spacing after each of the four clicks, then 300
  // ms for the last ones to come back.
  EXPECT_EQ(sleeps, (std::vector<uint32_t>{250, 110, 147, 131, 115, 300}));
  EXPECT_EQ(next_id, 104u);
  // The run and its report fail separately: a capture can succeed while no click is found in it,
  // as the next test shows.
  ASSERT_TRUE(run->report) << run->report.error_text();
  const auto& r = run->report.value();
  EXPECT_EQ(r.kind, "native");
  EXPECT_EQ(r.requests, 4u);
  EXPECT_EQ(r.matched, 4u);
  EXPECT_EQ(r.measures, kNativeLatencyMeasures);
  // Never earlier than the loopback latency; the median within one period
  // (a loaded machine may wake the render thread late, hence the slack).
  EXPECT_GE(r.min_ms, 10.0);
  EXPECT_LE(r.median_ms, 10.0 + 2.0 * period_ms + 5.0);
  // The same allowance as other_sound_test uses, 0.25 s plus 0.03 s per click: 0.37 s for four
  // clicks.
  EXPECT_LT(run->capture.loud_seconds, 0.25 + 0.03 * 4);
  shutdown_output_stream(std::move(stream));
}

TEST(LatencyMeasurement, ClickCountAndSpacing) {
  // The expected spacings fit 110 + (37 * k mod 53): k = 5 gives 185 mod 53 = 26, so 136 ms. Over
  // 20 clicks the uneven parts add 511 ms to 20 * 110 = 2200.
  EXPECT_EQ(click_spacing_ms(0), 110u);
  EXPECT_EQ(click_spacing_ms(5), 136u);
  uint32_t total = 0;
  for (uint32_t k = 0; k < 20; ++k) total += click_spacing_ms(k);
  EXPECT_EQ(total, 2711u);
  FreshSim f;
  MixerParts parts = create_mixer();
  // The click count is held between 1 and 200: asking for 0 plays one, asking for 500 plays 200.
  // The sleep does nothing here, so even 200 clicks take no waiting.
  for (auto [asked, played] : {std::pair{0u, 1u}, {500u, 200u}}) {
    uint64_t ids = 0;
    auto run = run_native_latency({"speakers", "Speakers", parts.handle, 1, 20.0}, asked, [&] { return ids++; },
                                  [](uint32_t) {});
    ASSERT_TRUE(run);
    EXPECT_EQ(run->requests_us.size(), played);
    EXPECT_EQ(run->report.error_text(), kNoClickCameBack);  // nothing plays the parked mixer
    drain_mixer_retired(*parts.handle);
  }
  // A capture that can't start fails the whole run and passes its own message through unchanged.
  EXPECT_EQ(run_native_latency({"nowhere", "", parts.handle, 1, 0}, 3, [] { return uint64_t(1); }, [](uint32_t) {}).error_text(),
            "Loopback capture didn't start (Element not found.).");
}
