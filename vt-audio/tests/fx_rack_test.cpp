// Effect rack: building for a rate, the fx command's levels, the shared
// convolver and modulated line, and offline runs of each effect on generated
// signals (impulses, sines), including tails and kind switches.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "vt-audio/fx/fx_rack.h"

namespace vt::audio {
namespace {

// Drives the rack as a render loop would: set_fx picks a kind and its target levels, then
// render_fx processes interleaved stereo in place, chunk by chunk. State carries over between
// chunks: the current wet and dry levels ramp towards their targets, while tail_left and
// clear_pending show whether a unit still rings or is spent. Sample values can only be compared
// exactly once the ramp is over, so rack_with moves the current levels to their targets first. The
// convolver and the modulated line are also ticked alone, one frame at a time.
constexpr uint32_t kRate = 48000;
constexpr size_t kChunk = 512;

// Only frame 0 is non-zero, so output frame k reads directly as the response after k frames. Needs
// at least one frame, since v[0] and v[1] are written without a check.
std::vector<float> impulse(size_t frames, float l = 1, float r = 1) {
  std::vector<float> v(2 * frames, 0.0f);
  v[0] = l;
  v[1] = r;
  return v;
}

std::vector<float> sine(size_t frames, double hz, float amp = 0.5f) {
  std::vector<float> v(2 * frames);
  for (size_t i = 0; i < frames; ++i)
    v[2 * i] = v[2 * i + 1] = amp * static_cast<float>(std::sin(2 * std::numbers::pi * hz * i / kRate));
  return v;
}

// Runs the whole signal through the rack in chunks, in place.
void run(FxRack& r, std::vector<float>& sig, size_t chunk = kChunk) {
  for (size_t at = 0; at < sig.size(); at += 2 * chunk) {
    // The last chunk may be short: 40000 frames in chunks of 512 end with one of 64.
    const size_t n = std::min(2 * chunk, sig.size() - at);
    render_fx(r, std::span<float>(sig).subspan(at, n), r.rate);
  }
}

// A rack with the effect on at full wet whose first chunk already ramped.
std::unique_ptr<FxRack> rack_with(uint8_t kind, float wet = 1) {
  auto r = build_fx_rack(kRate);
  set_fx(*r, kind, wet);
  // set_fx moves only the targets. Without these two copies the first chunk would ramp from dry,
  // and the impulse in frame 0 would come out at the wrong level.
  r->wet_now = r->wet;
  r->dry_now = r->dry;
  return r;
}

TEST(FxRack, BuildSizesAtCommonRates) {
  struct Row {
    uint32_t rate;
    size_t delay, pingpong, flanger, chorus, n, early, late;
  };
  // Line lengths are a time plus 6 frames: at 48000 the delay holds 2 s (96006), ping-pong 0.3 s
  // (14406), flanger 0.05 s (2406) and chorus 0.1 s (4806). The response n is 1.8 s. Rates under
  // 8000 are sized as 8000, so the last two rows match.
  const Row rows[] = {
      {44100, 88206, 13236, 2211, 4416, 79380, 15, 38},
      {48000, 96006, 14406, 2406, 4806, 86400, 15, 42},
      {8000, 16006, 2406, 406, 806, 14400, 15, 7},
      {4000, 16006, 2406, 406, 806, 14400, 15, 7},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.rate);
    auto r = build_fx_rack(row.rate);
    // The rack keeps the rate it was asked for, even at 4000 where the sizes come from 8000;
    // render_fx is given a rate to match against it.
    EXPECT_EQ(r->rate, row.rate);
    EXPECT_EQ(r->delay.main.size(), row.delay);
    EXPECT_EQ(r->pingpong.first.size(), row.pingpong);
    EXPECT_EQ(r->pingpong.second.size(), row.pingpong);
    EXPECT_EQ(r->flanger.main.size(), row.flanger);
    EXPECT_EQ(r->chorus.main.size(), row.chorus);
    EXPECT_EQ(reverb_impulse_responses(row.rate).left.size(), row.n);
    EXPECT_EQ(r->reverb.early->partitions(), row.early);
    EXPECT_EQ(r->reverb.late->partitions(), row.late);
    EXPECT_EQ(r->kind, kFxNone);
    EXPECT_EQ(r->wet, 0.0f);
    EXPECT_EQ(r->dry, 1.0f);
  }
}

TEST(FxRack, TablesAndResponses) {
  auto r = build_fx_rack(kRate);
  EXPECT_FLOAT_EQ(r->distortion.curve[0], -1.0f);
  EXPECT_EQ(r->distortion.curve[128], 0.0f);
  EXPECT_NEAR(r->distortion.curve[255], 0.99943f, 1e-5);
  EXPECT_NEAR(r->distortion.zero_offset, -0.0487890f, 1e-6);
  EXPECT_EQ(build_fx_rack(22050)->distortion.zero_offset, r->distortion.zero_offset);

  // Two separate calls must agree bit for bit, so a rebuilt rack sounds the same, while left and
  // right differ to give a stereo reverb.
  const auto a = reverb_impulse_responses(kRate), b = reverb_impulse_responses(kRate);
  EXPECT_EQ(a.left, b.left);
  EXPECT_EQ(a.right, b.right);
  EXPECT_NE(a.left, a.right);
  EXPECT_EQ(reverb_impulse_responses(4000).left, reverb_impulse_responses(8000).left);
}

TEST(FxRack, SetFxLevels) {
  struct Row {
    uint8_t kind;
    float amount, wet, dry;
  };
  // Dry is 1 - 0.85 * wet, so 0.35 gives 0.7025 and 1 gives 0.15. Finite amounts are clamped to
  // 0..1; NaN and infinity fall back to 0.35 instead of being clamped. kFxNone forces wet to 0
  // whatever the amount.
  const Row rows[] = {
      {kFxReverb, NAN, 0.35f, 0.7025f}, {kFxReverb, -1, 0, 1},          {kFxReverb, 2, 1, 0.15f},
      {kFxNone, 0.9f, 0, 1},            {kFxFilter, INFINITY, 0.35f, 0.7025f},
  };
  for (const auto& row : rows) {
    auto r = build_fx_rack(kRate);
    set_fx(*r, row.kind, row.amount);
    EXPECT_EQ(r->kind, row.kind);
    EXPECT_FLOAT_EQ(r->wet, row.wet) << row.amount;
    EXPECT_FLOAT_EQ(r->dry, row.dry) << row.amount;
    EXPECT_EQ(r->wet_now, 0.0f);  // the next chunk ramps
  }
  // Delay and echo share one unit, so selecting echo rewrites the same fields: 0.25 s is 12000
  // frames and 0.45 s is 21600. The 0.5 amount affects neither spacing nor feedback.
  auto r = build_fx_rack(kRate);
  set_fx(*r, kFxDelay, 0.5f);
  EXPECT_EQ(r->delay.delay_frames, 12000);
  EXPECT_FLOAT_EQ(r->delay.feedback, 0.28f);
  set_fx(*r, kFxEcho, 0.5f);
  EXPECT_EQ(r->delay.delay_frames, 21600);
  EXPECT_FLOAT_EQ(r->delay.feedback, 0.45f);
}

TEST(FxRack, TailLengthsOnSelection) {
  struct Row {
    uint8_t kind;
    int unit;
    double seconds;
  };
  // A tail is a number of loop passes plus a margin. The delay's pass is 12000 + 128 frames, and
  // nine of them at feedback 0.28 leave about 0.00001 of the level: 9 * 12128 + 4800 is about
  // 113952 frames. Ping-pong's pass is two 0.3 s delays plus 128 frames.
  const Row rows[] = {
      {kFxDelay, 1, 9 * 12128.0 / kRate + 0.1}, {kFxEcho, 1, 13 * 21728.0 / kRate + 0.1},
      {kFxPingpong, 2, 15 * (0.6 + 128.0 / kRate) + 0.4}, {kFxReverb, 6, 1.85}, {kFxFilter, 0, 0.05},
      {kFxDistortion, 7, 0.01},
  };
  for (const auto& row : rows) {
    auto r = rack_with(row.kind);
    auto sig = impulse(kChunk);
    run(*r, sig);
    // The selected unit is not counted down within a chunk.
    EXPECT_EQ(r->tail_left[row.unit], static_cast<uint64_t>(std::floor(kRate * row.seconds))) << int(row.kind);
  }
}

TEST(FxConvolver, DelaysByItsBlockFromItsOffset) {
  std::vector<float> left(1000), right(1000);
  for (size_t i = 0; i < left.size(); ++i) {
    left[i] = std::sin(0.37f * i) / (1 + 0.01f * i);
    right[i] = std::cos(0.11f * i);
  }
  FftConvolver c(left, right, 64, 64);
  EXPECT_EQ(c.partitions(), 15u);  // ceil(936 / 64)
  // A two-tap input checks superposition across block edges.
  std::vector<StereoFrame> out;
  // Frame 100 is not a multiple of 64, so the second tap falls inside a block. Its response ends
  // at frame 1099, so the last 100 frames also check that the output returns to silence.
  for (size_t i = 0; i < 1200; ++i) {
    const float x = i == 0 ? 1.0f : i == 100 ? -0.5f : 0.0f;
    out.push_back(c.tick({x, x}));
  }
  for (size_t i = 0; i < 64; ++i) EXPECT_EQ(out[i].l, 0.0f);
  // The convolver skips the first 64 taps and answers 64 frames late, so the two cancel: output
  // frame i carries resp[i], at its true time. The second tap adds -0.5 * resp[i - 100], but only
  // from frame 164 on.
  auto want = [](const std::vector<float>& resp, size_t k) {
    float v = 0;
    if (k + 64 < resp.size()) v += resp[k + 64];
    if (k >= 100 && k - 100 + 64 < resp.size()) v -= 0.5f * resp[k - 100 + 64];
    return v;
  };
  for (size_t i = 64; i < 1200; ++i) {
    ASSERT_NEAR(out[i].l, want(left, i - 64), 1e-5) << i;
    ASSERT_NEAR(out[i].r, want(right, i - 64), 1e-5) << i;
  }

  // A response shorter than the offset leaves nothing to convolve; tick must then return silence
  // rather than touch an empty partition list.
  std::vector<float> shortest(10, 1.0f);
  FftConvolver none(shortest, shortest, 128, 128);
  EXPECT_EQ(none.partitions(), 0u);
  for (int i = 0; i < 400; ++i) ASSERT_EQ(none.tick({1, 1}).l, 0.0f);
}

TEST(FxModulatedDelay, FixedLineRepeatsEvery256Frames) {
  // With zero times the delay sits at its floor of 128 frames, and the feedback path adds another
  // 128. Hence the first repeat at 128 in full, then one every 256 frames, halved each time.
  auto m = new_modulated_delay(kRate, 0.05, 0, 0, 0, 0.5f);
  std::vector<float> out;
  for (int i = 0; i < 1000; ++i) out.push_back(modulated_delay_tick(m, {i == 0 ? 1.0f : 0.0f, 0}, 0).l);
  for (int i = 0; i < 1000; ++i) {
    const float want = i == 128 ? 1.0f : i == 384 ? 0.5f : i == 640 ? 0.25f : i == 896 ? 0.125f : 0.0f;
    ASSERT_FLOAT_EQ(out[i], want) << i;
  }
}

TEST(FxProcess, NoneAtZeroWetPassesUntouchedAndCutsTails) {
  auto r = rack_with(kFxReverb);
  auto sig = impulse(kChunk);
  run(*r, sig);
  ASSERT_NE(r->tail_left[6], 0u);
  set_fx(*r, kFxNone, 0.7f);
  auto fade = sine(kChunk, 440);
  run(*r, fade);  // wet ramps to 0 while the tail still runs
  EXPECT_NE(r->tail_left[6], 0u);
  EXPECT_EQ(r->wet_now, 0.0f);
  EXPECT_FALSE(fx_has_work(*r));  // nothing more to hear: an idle deck is skipped
  // The fade is complete, so this chunk must come back bit for bit. It also drops the remaining
  // reverb tail and leaves that unit flagged for clearing.
  auto in = sine(kChunk, 440), out = in;
  run(*r, out);
  EXPECT_EQ(in, out);
  EXPECT_EQ(r->tail_left[6], 0u);
  EXPECT_TRUE(r->clear_pending[6]);
  EXPECT_FALSE(fx_has_work(*r));
}

TEST(FxProcess, OtherRatePassesUnchanged) {
  auto r = rack_with(kFxDistortion);
  auto in = sine(kChunk, 440), out = in;
  // A rate other than the rack's own bypasses it entirely: even the clock stays at 0, so no effect
  // state advances.
  render_fx(*r, out, 44100);
  EXPECT_EQ(in, out);
  EXPECT_EQ(r->clock, 0u);
}

TEST(FxProcess, DelayAndEchoRepeatAtTheirSpacing) {
  auto r = rack_with(kFxDelay);
  auto sig = impulse(40000);
  run(*r, sig);
  EXPECT_NEAR(sig[0], 0.15f, 1e-6);  // dry 1 - 0.85
  EXPECT_NEAR(sig[2 * 12000], 1.0f, 1e-6);
  EXPECT_NEAR(sig[2 * (12000 + 12128)], 0.28f, 1e-6);
  EXPECT_NEAR(sig[2 * (12000 + 2 * 12128)], 0.28f * 0.28f, 1e-6);
  EXPECT_EQ(sig[2 * 11999], 0.0f);

  // Switching to echo mid-tail keeps the line: the next repeat comes from it
  // at the echo's spacing and feedback.
  auto e = rack_with(kFxDelay);
  // 12800 frames run past 12128, so the first repeat is already back in the line, scaled by the
  // delay's 0.28, before the switch. That is why 0.28 and not the echo's 0.45 is expected below.
  auto pre = impulse(12800);
  run(*e, pre);  // the first repeat (frame 12000) went into the feedback path
  set_fx(*e, kFxEcho, 1);
  auto post = std::vector<float>(2 * 30000, 0.0f);
  run(*e, post);
  // The fed-back repeat entered the line at frame 12128 and now waits 21600.
  const size_t at = 12128 + 21600 - 12800;
  EXPECT_NEAR(post[2 * at], 0.28f, 1e-6);
}

TEST(FxProcess, PingpongAlternatesSides) {
  auto r = rack_with(kFxPingpong);
  auto sig = impulse(60000, 0.5f, 0.5f);
  run(*r, sig);
  const size_t d = 14400;
  EXPECT_NEAR(sig[2 * d], 1.0f, 1e-6);  // left carries both channels
  EXPECT_EQ(sig[2 * d + 1], 0.0f);
  EXPECT_EQ(sig[2 * 2 * d], 0.0f);
  EXPECT_NEAR(sig[2 * 2 * d + 1], 1.0f, 1e-6);
  // The loop returns 128 frames plus two delays after the first repeat, halved.
  EXPECT_NEAR(sig[2 * (3 * d + 128)], 0.5f, 1e-6);
  EXPECT_EQ(sig[2 * (3 * d + 128) + 1], 0.0f);
  EXPECT_NEAR(sig[2 * (4 * d + 128) + 1], 0.5f, 1e-6);
}

TEST(FxProcess, FilterCutsHighs) {
  auto r = rack_with(kFxFilter);
  auto in = sine(48000, 8000);
  auto out = in;
  run(*r, out);
  double wet_energy = 0, in_energy = 0;
  // Index 4800 is frame 2400, so the first 50 ms of settling is skipped. Taking off the 0.15 dry
  // share leaves only the filtered signal.
  for (size_t i = 4800; i < in.size(); ++i) {
    const double w = out[i] - 0.15 * in[i];
    wet_energy += w * w;
    in_energy += static_cast<double>(in[i]) * in[i];
  }
  EXPECT_LT(wet_energy, 1e-3 * in_energy);
  auto lo = rack_with(kFxFilter);
  auto bass = sine(48000, 60), bass_out = bass;
  run(*lo, bass_out);
  double pass = 0, ref = 0;
  for (size_t i = 4800; i < bass.size(); ++i) {
    const double w = bass_out[i] - 0.15 * bass[i];
    pass += w * w;
    ref += static_cast<double>(bass[i]) * bass[i];
  }
  EXPECT_NEAR(pass / ref, 1.0, 0.1);
}

TEST(FxProcess, ReverbIsTheFullConvolutionWithoutLatency) {
  auto r = rack_with(kFxReverb);
  const auto ir = reverb_impulse_responses(kRate);
  auto sig = impulse(10000);
  run(*r, sig, 300);  // chunk edges unrelated to the convolver blocks
  // Starts at 1 because frame 0 also carries the dry 0.15. Comparing every later frame would
  // expose a gap or overlap where the early and late convolvers meet.
  for (size_t k = 1; k < 10000; ++k) {
    ASSERT_NEAR(sig[2 * k], ir.left[k], 1e-6) << k;
    ASSERT_NEAR(sig[2 * k + 1], ir.right[k], 1e-6) << k;
  }
  // The tail decays: the last tenth of the response is far quieter.
  double early = 0, late = 0;
  for (size_t k = 0; k < 8000; ++k) early += ir.left[k] * ir.left[k];
  for (size_t k = ir.left.size() - 8000; k < ir.left.size(); ++k) late += ir.left[k] * ir.left[k];
  EXPECT_LT(late, 1e-6 * early);
}

TEST(FxProcess, DistortionKeepsSilenceAndLags128Frames) {
  auto r = rack_with(kFxDistortion);
  std::vector<float> quiet(2 * 2048, 0.0f);
  quiet[0] = 1e-30f;  // not silent, so the unit runs
  run(*r, quiet);
  // An output left at the curve's zero_offset, about -0.0488, would fail here: silence must stay
  // near 0 and not become a constant level.
  for (size_t i = 2; i < quiet.size(); ++i) ASSERT_NEAR(quiet[i], 0.0f, 1e-6) << i;

  auto s = rack_with(kFxDistortion);
  auto sig = impulse(1024, 0.5f, 0.5f);
  run(*s, sig);
  // The search skips frame 0, which holds the dry share of the impulse.
  size_t peak = 1;
  for (size_t i = 1; i < 1024; ++i)
    if (std::fabs(sig[2 * i]) > std::fabs(sig[2 * peak])) peak = i;
  EXPECT_EQ(peak, 128u);
}

TEST(FxProcess, FlangerDelayNeverBelow128Frames) {
  // At 8000 Hz, 5 ms - 2 ms is 24 frames: the floor of 128 holds.
  auto r = build_fx_rack(8000);
  set_fx(*r, kFxFlanger, 1);
  r->wet_now = 1;
  r->dry_now = r->dry;
  auto sig = impulse(400);
  for (size_t at = 0; at < sig.size(); at += 2 * 100) render_fx(*r, std::span(sig).subspan(at, 200), 8000);
  for (size_t i = 1; i < 128; ++i) ASSERT_EQ(sig[2 * i], 0.0f) << i;
  EXPECT_NEAR(sig[2 * 128], 1.0f, 1e-6);
}

TEST(FxProcess, SwitchingKindsStaysFiniteAndBounded) {
  auto r = build_fx_rack(kRate);
  // A switch every 23 chunks is about 0.25 s, shorter than the echo and reverb tails, so old
  // effects still ring under new ones. The 282 chunks give 13 switches, covering the whole list
  // and wrapping once.
  const uint8_t kinds[] = {kFxFilter, kFxReverb, kFxDistortion, kFxPingpong, kFxNone, kFxEcho, kFxPhaser,
                           kFxChorus, kFxFlanger, kFxDelay,     kFxNone,     kFxReverb};
  auto loud = sine(kRate * 3, 220, 1.0f);
  // Even steps hit the left channel only, once every 97 frames.
  for (size_t i = 0; i < loud.size(); i += 2 * 97) loud[i] = 1.0f;  // clicks too
  size_t chunk = 0;
  for (size_t at = 0; at < loud.size(); at += 2 * kChunk, ++chunk) {
    if (chunk % 23 == 0) set_fx(*r, kinds[(chunk / 23) % std::size(kinds)], 1);
    const size_t n = std::min(2 * kChunk, loud.size() - at);
    auto part = std::span<float>(loud).subspan(at, n);
    render_fx(*r, part, kRate);
    for (float v : part) {
      ASSERT_TRUE(std::isfinite(v)) << chunk;
      ASSERT_LT(std::fabs(v), 6.0f) << chunk;
    }
  }
}

TEST(FxProcess, TailsRingOutAfterSilenceAndSwitches) {
  // A stopped deck's echo keeps the deck rendering until the tail ran out.
  auto r = rack_with(kFxFilter);
  auto sig = sine(kChunk, 440);
  run(*r, sig);
  std::vector<float> silence(2 * kChunk, 0.0f);
  size_t chunks = 0;
  // The cap of 100 chunks keeps a tail that never ends from hanging the test.
  while (fx_has_work(*r) && chunks < 100) {
    auto s = silence;
    run(*r, s);
    ++chunks;
  }
  // 0.05 s = 2400 frames: the fifth silent chunk reaches it.
  EXPECT_EQ(chunks, 5u);
  EXPECT_TRUE(r->clear_pending[0]);

  // Reverb to flanger: the reverb rings out on silence, then is spent.
  auto v = rack_with(kFxReverb);
  auto in = sine(kChunk, 440);
  run(*v, in);
  set_fx(*v, kFxFlanger, 1);
  // 88800 frames are 1.85 s, exactly the reverb's tail, so it must reach 0 by the end of this run.
  std::vector<float> more(2 * 88800, 0.0f);
  run(*v, more);
  EXPECT_EQ(v->tail_left[6], 0u);
  EXPECT_TRUE(v->clear_pending[6]);
  double energy = 0;
  for (size_t i = 0; i < 2 * 4800; ++i) energy += more[i] * more[i];
  EXPECT_GT(energy, 0.0);  // it kept sounding, fed with silence
}

TEST(FxProcess, RebuildKeepsKindAndWetAndFadesIn) {
  auto old = rack_with(kFxChorus, 0.6f);
  auto fresh = build_fx_rack(44100);
  set_fx(*fresh, old->kind, old->wet);
  EXPECT_EQ(fresh->kind, kFxChorus);
  EXPECT_FLOAT_EQ(fresh->wet, 0.6f);
  EXPECT_EQ(fresh->wet_now, 0.0f);
  EXPECT_EQ(fresh->dry_now, 1.0f);
  std::vector<float> sig(2 * 256, 0.25f);
  render_fx(*fresh, sig, 44100);
  // The first frame is already one step into the ramp: dry aims for 1 - 0.85 * 0.6 = 0.49, so it
  // reads 0.25 * (1 - 0.51 / 256), about 0.2495. The chorus line is still empty and adds nothing.
  EXPECT_FLOAT_EQ(sig[0], 0.25f * (1 - (1 - fresh->dry) / 256));  // dry ramps from 1
}

}  // namespace
}  // namespace vt::audio
