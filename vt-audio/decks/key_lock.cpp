/*
 * Plays a deck through a time stretcher, so the rate sets how much song is consumed per output
 * frame while the step between song frames stays separate. All state lives in the Deck. For each
 * chunk prepare_key_lock comes first: it primes the stretcher when needed and returns a tail of
 * the old sound. Then the chunk is either taken wholly from the stretcher or blended with what
 * deck_buf already holds. Both paths go through feed_chunk, whose stretch_read_pos runs ahead of
 * the heard position by the stretcher's latency.
 */
#include "vt-audio/decks/key_lock.h"

#include <algorithm>
#include <cmath>

#include "vt-audio/mixer/saturate.h"

namespace vt::audio {
namespace {

constexpr uint64_t kStretchInFrames = 16392;  // a chunk of 8192 frames at rate 2, with room to spare

// The stretcher takes signed 32-bit counts; clamping keeps a huge count from turning negative.
int32_t as_count(uint64_t frames) { return static_cast<int32_t>(std::min<uint64_t>(frames, INT32_MAX)); }

// Feeds the stretcher the song frames due for `frames` output frames at the
// deck's rate and has it write exactly those output frames.
void feed_chunk(Deck& d, const KeyLockSource& src, uint32_t frames) {
  const double a = d.stretch_feed_acc;
  const double next = a + d.rate * static_cast<double>(frames);
  const uint64_t room = d.stretch_in.size() / d.stretch_channels;
  // Differences of floors carry the fraction between chunks. At rate 1.5 and 3 frames the sum goes
  // 0, 4.5, 9, so 4 and then 5 frames are fed and no drift builds up.
  const uint64_t n = std::min(room, saturate_floor<uint64_t>(std::floor(next) - std::floor(a)));
  d.stretch_feed_acc = next;
  float* in = d.stretch_in.data();
  const RunLoop loop{d.loop_on, d.loop_in, d.loop_out};
  if (!src.stems) {
    // The song alone is read as one run (the stem mix and its probe need stems).
    d.stretch_read_pos = read_deck_run(src.song, src.available, d.stretch_read_pos, src.step, loop, n, in);
  } else {
    for (uint64_t k = 0; k < n; ++k) {
      const float t = static_cast<float>(k) / static_cast<float>(n);
      const auto f = read_source_frame(src.song, src.available, src.stems, src.mix, t, d.stretch_read_pos, src.probe,
                                       src.probe_count);
      in[2 * k] = f[0];
      in[2 * k + 1] = f[1];
      d.stretch_read_pos = loop.wrap(d.stretch_read_pos + src.step);
    }
  }
  stretch_process(d.stretcher.get(), in, as_count(n), d.stretch_out.data(), as_count(frames));
}

}  // namespace

// Replaces the deck's stretcher and clears the primed flag and blend with it, so the next wanted
// chunk primes the new one before use.
void make_deck_stretcher(Deck& d, uint32_t output_rate) {
  d.stretcher.reset(stretch_create(2, static_cast<float>(output_rate), 0, 1));
  d.stretch_channels = 2;
  d.stretch_rate = d.stretcher ? output_rate : 0;
  if (d.stretcher) {
    d.stretch_in.assign(2 * kStretchInFrames, 0.0f);
    d.stretch_out.assign(2 * kMaxChunkFrames, 0.0f);
    d.stretch_prev_out.assign(2 * kMaxChunkFrames, 0.0f);
    // At 48000 Hz this is 2 * 7200 + 128 = 14528 floats, or 7264 stereo frames of lead-in.
    d.preroll.assign(2 * saturate_floor<size_t>(0.15 * static_cast<double>(output_rate)) + 128, 0.0f);
  } else {
    // A rate the stretcher cannot serve (below 34 Hz or above 4 MHz): no key lock.
    d.stretch_in = d.stretch_out = d.stretch_prev_out = d.preroll = {};
  }
  d.stretch_read_pos = 0;
  d.stretch_feed_acc = 0;
  d.stretch_warm_left = 0;
  d.stretch_primed = false;
  d.kl_blend = 0;
}

// Scratching and every ramp must be idle because feed_chunk advances by d.rate alone. The upper
// rate limit also bounds the input: 8192 frames at rate 2 need 16384, which fits kStretchInFrames.
bool key_lock_wanted(const Deck& d, uint32_t output_rate) {
  return d.key_lock && d.playing && !d.scratching && d.start_ramp_left == 0 && d.brake_left == 0 &&
         d.backspin_left == 0 && d.resume_left == 0 && d.rate >= 0.5 && d.rate <= 2.0 && d.stretcher &&
         d.stretch_rate == output_rate;
}

void reprime_stretcher(Deck& d, const TrackAudio& song, uint64_t available, double step, const DeckStems* stems,
                       const StemMix& mix) {
  TimeStretcher* s = d.stretcher.get();
  stretch_reset(s);
  // Input latency counts song frames, but output latency counts output frames and so is scaled by
  // the rate. With 1000 in, 2000 out, rate 1.5 and step 1, reading resumes 4000 frames past the
  // position.
  const int32_t in = stretch_input_latency(s);
  const int32_t out = stretch_output_latency(s);
  // The song position whose stretched sound comes out when `position` is heard.
  const double r = d.position + (static_cast<double>(out) * d.rate + static_cast<double>(in)) * step;
  const uint64_t n = d.preroll.size() / 2;
  float* pre = d.preroll.data();
  for (uint64_t j = 0; j < n; ++j) {
    // The lead-in ends one step before r, where feed_chunk takes over, so the stretcher sees an
    // unbroken run.
    const double at = r - static_cast<double>(n - j) * step;
    const auto f = read_source_frame(song, available, stems, mix, 0.0f, at, nullptr, nullptr);
    pre[2 * j] = f[0];
    pre[2 * j + 1] = f[1];
  }
  stretch_seek(s, pre, as_count(d.preroll.size() / d.stretch_channels), d.rate);
  d.stretch_read_pos = r;
  d.stretch_feed_acc = 0;
  d.stretch_warm_left = out > 0 ? static_cast<uint32_t>(out) : 0;
  d.stretch_primed = true;
}

KeyLockHandover prepare_key_lock(Deck& d, const KeyLockSource& src, uint32_t frames, bool wanted) {
  KeyLockHandover h;
  if (!wanted) return h;
  // A seek is taken here only once the blend is complete; during a fade it stays pending.
  const bool seek = d.pending_seek && d.kl_blend >= 1.0;
  if (!seek && d.stretch_primed) return h;
  // At blend 0 no stretched sound was audible, so there is no tail to render and the handover
  // stays at 0 frames.
  if (d.kl_blend > 0) {
    // The old position's stretched continuation, to crossfade from.
    h.frames = std::min<uint32_t>(frames, kDeclickFrames);
    h.share = static_cast<float>(d.kl_blend);
    const uint64_t room = d.stretch_in.size() / d.stretch_channels;
    const uint64_t n = std::min(room, saturate_round<uint64_t>(std::ceil(d.rate * h.frames)));
    float* in = d.stretch_in.data();
    for (uint64_t k = 0; k < n; ++k) {
      const auto f = read_source_frame(src.song, src.available, src.stems, src.mix, 0.0f, d.stretch_read_pos,
                                       nullptr, nullptr);
      in[2 * k] = f[0];
      in[2 * k + 1] = f[1];
      d.stretch_read_pos += src.step;
    }
    // This has to run before reprime_stretcher, whose reset discards the old position's sound.
    stretch_process(d.stretcher.get(), in, as_count(n), d.stretch_prev_out.data(), as_count(h.frames));
  }
  if (seek) {
    // The position moves before repriming, which computes its read point from it.
    d.position = *d.pending_seek;
    d.pending_seek.reset();
  }
  reprime_stretcher(d, src.song, src.available, src.step, src.stems, src.mix);
  d.kl_blend = 0;
  return h;
}

void render_key_locked_chunk(Deck& d, const KeyLockSource& src, uint32_t frames, double end, DeckReportRow& row) {
  feed_chunk(d, src, frames);
  d.stretch_warm_left -= std::min(d.stretch_warm_left, frames);
  d.speed = d.rate;
  d.run_gain = 1;
  d.position += src.step * d.rate * static_cast<double>(frames);
  // The overshoot is kept: with a loop from 1000 to 5000, position 5100 becomes 1100.
  if (d.loop_on && d.position >= d.loop_out) d.position -= d.loop_out - d.loop_in;
  if (d.position >= end) {
    d.position = end;
    d.playing = false;
    d.ended = true;
    d.speed = 0;
    d.kl_blend = 0;
    // Clearing this makes a later start prime again from its own position; the event count below
    // gets the stop reported without waiting for a time gap.
    d.stretch_primed = false;
    row.events.fetch_add(1, std::memory_order_relaxed);
  }
  const float* out = d.stretch_out.data();
  std::copy(out, out + 2 * size_t{frames}, d.deck_buf.begin());
}

// Expects deck_buf to hold the unstretched chunk already and mixes the stretched one over it in
// place. Without a stretcher, that sound is left as it is.
void render_key_lock_blend(Deck& d, const KeyLockSource& src, uint32_t frames, bool wanted, double kl_step,
                           KeyLockHandover handover) {
  if (!d.stretcher) {
    d.kl_blend = 0;
    return;
  }
  feed_chunk(d, src, frames);
  const float* stretched = d.stretch_out.data();
  for (uint32_t k = 0; k < frames; ++k) {
    // While the stretcher warms up the blend does not rise, but it may fall at once if key lock is
    // no longer wanted.
    const bool warming = d.stretch_warm_left > 0;
    if (warming) --d.stretch_warm_left;
    if (!wanted) {
      d.kl_blend = std::max(0.0, d.kl_blend - kl_step);
    } else if (!warming) {
      d.kl_blend = std::min(1.0, d.kl_blend + kl_step);
    }
    const auto b = static_cast<float>(d.kl_blend);
    d.deck_buf[2 * k] = d.deck_buf[2 * k] * (1 - b) + stretched[2 * k] * b;
    d.deck_buf[2 * k + 1] = d.deck_buf[2 * k + 1] * (1 - b) + stretched[2 * k + 1] * b;
  }
  const float* prev = d.stretch_prev_out.data();
  for (uint32_t k = 0; k < handover.frames; ++k) {
    // The old tail fades out linearly from its former share: for share 1 over 4 frames the weights
    // are 1, 0.75, 0.5 and 0.25.
    const float w = handover.share * (1 - static_cast<float>(k) / static_cast<float>(handover.frames));
    d.deck_buf[2 * k] = d.deck_buf[2 * k] * (1 - w) + prev[2 * k] * w;
    d.deck_buf[2 * k + 1] = d.deck_buf[2 * k + 1] * (1 - w) + prev[2 * k + 1] * w;
  }
  // The stretcher stays primed until the fade-out is complete, so key lock wanted again midway
  // carries on without a reset.
  if (d.kl_blend <= 0 && !wanted) d.stretch_primed = false;
}

}  // namespace vt::audio
