// Audio thread: one deck's pass over one chunk (source read at the deck's
// speed, motor ramps, loop, jump crossfades, Auto Fader, channel strip) and
// the reads of song and stem frames. No lock, no allocation, no free: the
// song reference taken for the chunk is a counted copy, and the deck keeps
// its own all the while.
#include "vt-audio/decks/deck_render.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "vt-audio/decks/key_lock.h"
#include "vt-audio/mixer/saturate.h"
#include "vt-audio/decks/scratch_motion.h"

namespace vt::audio {
namespace {

// render_deck produces one chunk of a deck: it takes the song and its decoded count once, moves
// the stem gains and blend, then renders either a whole key-locked chunk or a loop of varispeed
// frames, and ends with the report row and channel strip. In that loop the speed is advanced
// first, the source is read at the current position, and the position then moves by that same
// speed. Sources are packed words with channel 0 in the low 16 bits and channel 1 in the high 16.
// Reads outside the decoded range give silence.
float unpack(uint32_t w, int c) {
  const auto s = static_cast<int16_t>(c == 0 ? w & 0xFFFF : w >> 16);
  return static_cast<float>(s) * (1.0f / 32768.0f);
}

float sample_at(const uint32_t* frames, int64_t i, uint64_t available, int c) {
  if (i < 0 || static_cast<uint64_t>(i) >= available) return 0.0f;
  return unpack(frames[i], c);
}

// Loaded anew for each read, since a stem may still be decoding; the declared length caps it.
uint64_t stem_frames(const DeckStems& stems, size_t i) {
  const uint64_t decoded = stems.stems[i]->decoded.load(std::memory_order_acquire);
  return std::min(stems.frames[i], decoded);
}

// Opens the gain when the record moves forward and closes it when it moves back. Between -0.06 and
// 0.06 the last direction holds, so a nearly still record does not make the gain flutter. With the
// fader off it stays open.
void auto_fader(Deck& d, const ChunkConstants& k) {
  bool open;
  if (d.speed > 0.06 || !d.gains.af) {
    d.moving_forward = true;
    open = true;
  } else if (d.speed < -0.06) {
    d.moving_forward = false;
    open = false;
  } else {
    open = d.moving_forward;
  }
  float& g = d.auto_fader_gain;
  if (open) {
    if (g != 1.0f) {
      // Covers a fixed share of the remaining gap per frame, so a coefficient of 0.99 moves 1
      // percent of it. Such an approach does not land on 1 by itself, hence the snap below.
      g += (1.0f - g) * static_cast<float>(1.0 - k.open_coef);
      if (g > 0.99999f) g = 1.0f;
    }
  } else {
    g += (0.0f - g) * static_cast<float>(1.0 - k.close_coef);
  }
}

// The motor's (or the hand's) speed for one frame.
void advance_speed(Deck& d, const ChunkConstants& k) {
  // The order is the priority: one source sets the speed, and countdowns further down stand still
  // until those above them are done.
  if (d.scratching) {
    render_scratch_frame(d, k.rate);
  } else if (d.backspin_left != 0) {
    render_backspin_frame(d, k.rate);
  } else if (d.resume_left != 0) {
    render_resume_frame(d, k.rate);
  } else if (d.start_ramp_left != 0) {
    // Linear from the frames already done. A ramp of 4 to rate 1 gives 0, 0.25 and 0.5, and its
    // last frame goes to the current d.rate, not to the stored target.
    d.speed = d.start_ramp_from + (d.start_ramp_to - d.start_ramp_from) *
                                      (1.0 - static_cast<double>(d.start_ramp_left) / d.start_ramp_len);
    if (--d.start_ramp_left == 0) d.speed = d.rate;
  } else if (d.brake_left != 0) {
    d.speed = d.brake_from + (d.brake_to - d.brake_from) * (1.0 - static_cast<double>(d.brake_left) / d.brake_len);
    if (--d.brake_left == 0) {
      d.speed = 0;
      // The brake's end is where a paused deck really stops playing.
      d.playing = false;
    }
  } else if (d.playing) {
    d.speed += (d.rate - d.speed) * k.glide;
    if (std::fabs(d.speed - d.rate) < 1e-9) d.speed = d.rate;
  } else {
    d.speed = 0;
  }
}

// Fades the deck in and out around standstill by 1 percent of the gap per frame. From 1 it takes
// about 917 frames to fall below the cutoff; the snap to 0 then lets render_deck treat the deck as
// inactive.
void advance_run_gain(Deck& d) {
  const bool moving = d.playing || d.scratching || d.backspin_left != 0;
  const float target = moving && (std::fabs(d.speed) > 1e-7 || d.declick_left != 0) ? 1.0f : 0.0f;
  d.run_gain += (target - d.run_gain) * 0.01f;
  if (target == 0.0f && d.run_gain < 1e-4f) d.run_gain = 0.0f;
}

// Packs the effect state into one word: kind plus 1 in bits 0 to 7, wet in thousandths in bits 8
// to 23 (0.35 becomes 350), the fader switch in bit 24 and a fader less than half open in bit 25.
uint32_t fx_state(const Deck& d) {
  uint32_t bits = 0;
  if (d.fx_rack) {
    bits = static_cast<uint32_t>(static_cast<uint8_t>(d.fx_rack->kind + 1));
    const float wet = std::round(d.fx_rack->wet * 1000.0f);
    const auto w = std::isnan(wet) ? 0u : static_cast<uint32_t>(std::clamp(wet, 0.0f, 65535.0f));
    bits |= w << 8;
  }
  if (d.gains.af) bits |= 1u << 24;
  if (d.auto_fader_gain < 0.5f) bits |= 1u << 25;
  return bits;
}

}  // namespace

std::array<float, 2> read_deck_frame(const TrackAudio& song, double position, uint64_t available) {
  const uint32_t* frames = song.frames.get();
  if (!frames) return {0.0f, 0.0f};
  // The count comes from the caller, so the capacity also bounds it and keeps reads inside the
  // store.
  available = std::min(available, song.capacity);
  const int64_t i = saturate_floor<int64_t>(position);
  // A NaN position reads frame 0 itself rather than spreading NaN into the bus.
  const auto t = std::isnan(position) ? 0.0f : static_cast<float>(position - static_cast<double>(i));
  // i - 1 and i + 2 must not overflow at the saturated ends.
  if (i < -2 || i > static_cast<int64_t>(available) + 1) return {0.0f, 0.0f};
  std::array<float, 2> out{};
  for (int c = 0; c < 2; ++c) {
    // Four neighbours are blended: position 10.25 uses frames 9 to 12 with t at 0.25.
    out[c] = catmull_rom(sample_at(frames, i - 1, available, c), sample_at(frames, i, available, c),
                         sample_at(frames, i + 1, available, c), sample_at(frames, i + 2, available, c), t);
  }
  return out;
}

// Reads n frames from a position, wrapping through the loop after each step, and returns where the
// next run should begin.
double read_deck_run(const TrackAudio& song, uint64_t available, double position, double step, const RunLoop& loop,
                     uint64_t n, float* out) {
  const uint32_t* frames = song.frames.get();
  // Positions from 1 to below this have all four frames in range, so they
  // skip read_deck_frame's checks (and read what it reads).
  const double inner = static_cast<double>(std::min(available, song.capacity)) - 2.0;
  for (uint64_t k = 0; k < n; ++k) {
    if (frames && position >= 1.0 && position < inner) {
      const auto i = static_cast<int64_t>(position);
      const auto t = static_cast<float>(position - static_cast<double>(i));
      const uint32_t* w = frames + (i - 1);
      for (int c = 0; c < 2; ++c) {
        out[2 * k + c] = catmull_rom(unpack(w[0], c), unpack(w[1], c), unpack(w[2], c), unpack(w[3], c), t);
      }
    } else {
      const auto f = read_deck_frame(song, position, available);
      out[2 * k] = f[0];
      out[2 * k + 1] = f[1];
    }
    position = loop.wrap(position + step);
  }
  return position;
}

std::array<float, 2> read_stems_frame(const DeckStems& stems, double position, const std::array<float, 4>& gains) {
  // Stems may have another rate and start point than the song, so the song position is mapped onto
  // theirs first.
  const double q = position * stems.ratio + stems.offset;
  std::array<float, 2> sum{};
  for (size_t i = 0; i < 4; ++i) {
    if (gains[i] == 0.0f || !stems.stems[i]) continue;  // NaN is not 0: it is read
    const auto f = read_deck_frame(*stems.stems[i], q, stem_frames(stems, i));
    sum[0] += f[0] * gains[i];
    sum[1] += f[1] * gains[i];
  }
  return sum;
}

std::array<float, 2> read_source_frame(const TrackAudio& song, uint64_t available, const DeckStems* stems,
                                       const StemMix& mix, float t, double position, std::optional<float>* probe,
                                       uint64_t* probe_count) {
  if (!stems) return read_deck_frame(song, position, available);
  // The probe compares the song with all four stems at full gain and keeps the largest difference.
  // It comes before the mix test, so it also measures while the stems are not heard.
  if (probe && probe->has_value()) {
    const auto a = read_deck_frame(song, position, available);
    const auto b = read_stems_frame(*stems, position, {1, 1, 1, 1});
    float& p = **probe;
    for (int c = 0; c < 2; ++c) {
      const float diff = std::fabs(a[c] - b[c]);
      if (diff > p) p = diff;
    }
    if (probe_count) ++*probe_count;
  }
  if (!mix.enabled) return read_deck_frame(song, position, available);
  std::array<float, 4> gains = mix.end_gains;
  // Gains slide across the chunk with t, which avoids a step at each chunk border.
  if (mix.start_gains != mix.end_gains) {
    for (size_t i = 0; i < 4; ++i) gains[i] = mix.start_gains[i] + t * (mix.end_gains[i] - mix.start_gains[i]);
  }
  const float m = mix.mix_start + t * (mix.mix_end - mix.mix_start);
  const auto x = read_stems_frame(*stems, position, gains);
  // Fully on stems, the song need not be read. Below that the two are crossfaded: m at 0.25 is
  // three quarters song and one quarter stems.
  if (m >= 1.0f) return x;
  const auto s = read_deck_frame(song, position, available);
  return {s[0] + m * (x[0] - s[0]), s[1] + m * (x[1] - s[1])};
}

DeckRow render_deck(Deck& d, const DeckChunk& chunk) {
  const ChunkConstants& k = chunk.constants;
  const uint32_t frames = k.frames;
  DeckReportRow& row = chunk.row;

  // 1. The song, read once for the chunk.
  std::shared_ptr<TrackAudio> song = d.track;
  uint64_t decoded = 0;
  bool finished = true;
  double end = std::numeric_limits<double>::infinity();
  if (song) {
    // Must be loaded before the count. The other way round, an old count could be paired with a
    // finished flag and end the song too early.
    finished = song->finished.load(std::memory_order_acquire);
    decoded = song->decoded.load(std::memory_order_acquire);
    if (finished) end = static_cast<double>(decoded);
  }

  // 2. The stems' gains and blend for this chunk.
  StemMix mix;
  std::shared_ptr<DeckStems> stems = song ? d.stems : nullptr;
  if (stems) {
    mix.start_gains = d.stem_gains;
    if (d.stem_ramp_left > 0) {
      if (d.stem_ramp_left > frames) {
        // Taking frames/left of the remaining distance gives a straight line over several chunks:
        // with 1000 left and chunks of 256 it moves 256/1000, then 256/744 of what remains.
        const float part = static_cast<float>(frames) / static_cast<float>(d.stem_ramp_left);
        for (size_t i = 0; i < 4; ++i) d.stem_gains[i] += (d.stem_gains_target[i] - d.stem_gains[i]) * part;
        d.stem_ramp_left -= frames;
      } else {
        d.stem_gains = d.stem_gains_target;
        d.stem_ramp_left = 0;
      }
    }
    mix.end_gains = d.stem_gains;
    mix.mix_start = d.stem_mix;
    const float move = d.stem_mix_step * static_cast<float>(frames);
    if (d.stem_mix < d.stem_mix_target) {
      d.stem_mix = std::min(d.stem_mix_target, d.stem_mix + move);
    } else if (d.stem_mix > d.stem_mix_target) {
      d.stem_mix = std::max(d.stem_mix_target, d.stem_mix - move);
    }
    mix.mix_end = d.stem_mix;
    mix.enabled = mix.mix_start > 0 || mix.mix_end > 0;
  }

  // 3. Activity.
  const bool active = song && (d.scratching || d.playing || d.backspin_left != 0 || d.declick_left != 0 ||
                               d.run_gain > 0);
  if (active) {
    // Song frames per output frame at normal speed: 44100 into 48000 gives 0.91875.
    const double step = song->rate / static_cast<double>(k.rate);
    bool underflow = false;
    std::optional<float>* probe = d.stem_probe ? &d.stem_probe : nullptr;
    uint64_t probed = 0;
    const DeckStems* st = stems.get();
    const KeyLockSource source{*song, decoded, st, mix, step, probe, &probed};

    // 5. Key lock: primed when wanted; a whole key-locked chunk once the
    // stretched sound has faded in, else varispeed, taking a deferred seek.
    const bool lock = key_lock_wanted(d, k.rate);
    const KeyLockHandover handover = prepare_key_lock(d, source, frames, lock);
    const bool locked_chunk = lock && d.kl_blend >= 1.0;
    if (locked_chunk) {
      render_key_locked_chunk(d, source, frames, end, row);
    } else if (d.pending_seek) {
      d.declick_from = d.position;
      d.declick_left = kDeclickFrames;
      d.position = *d.pending_seek;
      d.pending_seek.reset();
    }
    // 6. Follow-the-hand scratching moves its lead once per chunk.
    if (d.scratching && !d.jog && d.vinyl.servo_mode == kServoFollowHand) render_hand_lead(d);

    // 7. The varispeed frames.
    for (uint32_t f = 0; f < frames && !locked_chunk; ++f) {
      d.frame_time = d.chunk_start_time + f * d.seconds_per_frame;
      advance_speed(d, k);
      advance_run_gain(d);
      const float t = static_cast<float>(f) / static_cast<float>(frames);
      auto s = read_source_frame(*song, decoded, st, mix, t, d.position, probe, &probed);
      if (d.declick_left != 0) {
        // The outgoing place is read at the same blend but without the probe, so each frame is
        // measured once. It moves at the deck's speed while its weight falls from 1 to one part in
        // kDeclickFrames.
        const auto o = read_source_frame(*song, decoded, st, mix, t, d.declick_from, nullptr, nullptr);
        const float x = static_cast<float>(d.declick_left) / static_cast<float>(kDeclickFrames);
        s[0] = s[0] * (1 - x) + o[0] * x;
        s[1] = s[1] * (1 - x) + o[1] * x;
        d.declick_from += step * d.speed;
        --d.declick_left;
      }
      auto_fader(d, k);
      const float g = d.auto_fader_gain * d.run_gain;
      d.deck_buf[2 * f] = s[0] * g;
      d.deck_buf[2 * f + 1] = s[1] * g;
      // Reading past the decoded part gives silence; however many frames do so, the chunk counts
      // as one underflow.
      if (!finished && d.position >= static_cast<double>(decoded)) underflow = true;
      d.position += step * d.speed;
      if (d.speed > 0 && d.loop_on && d.position >= d.loop_out) {
        d.declick_from = d.position;
        d.declick_left = kDeclickFrames;
        // Subtracting the loop length keeps the overshoot: with a loop from 200 to 1000, position
        // 1000.5 becomes 200.5. Backward motion does not wrap.
        d.position += d.loop_in - d.loop_out;
      }
      if (d.position < 0) d.position = 0;
      if (d.position >= end) {
        d.position = end;
        // A hand at the end is held there without ending the song. While decoding runs, `end` is
        // infinite, so a deck that outruns the decoder is not stopped.
        if (d.playing && !d.scratching) {
          d.playing = false;
          d.ended = true;
          d.speed = 0;
          row.events.fetch_add(1, std::memory_order_relaxed);
        }
      }
    }
    // Runs after the loop, when deck_buf holds the varispeed chunk, and also while the lock is no
    // longer wanted but has not faded out.
    if (!locked_chunk && (d.kl_blend > 0 || lock))
      render_key_lock_blend(d, source, frames, lock, k.kl_step, handover);

    // 8. Rows of active decks.
    row.key_lock_active.store(d.kl_blend >= 1.0 ? 1 : 0, std::memory_order_relaxed);
    if (d.stem_probe) {
      d.stem_probe_acc += probed;
      row.stem_probe_max.store(*d.stem_probe, std::memory_order_relaxed);
      row.stem_probe_frames.store(d.stem_probe_acc, std::memory_order_relaxed);
    }
    if (underflow) row.underflows.fetch_add(1, std::memory_order_relaxed);
  }
  song.reset();
  stems.reset();

  // 9. Rows of every deck.
  const double song_rate = d.song_rate();
  if (d.scratching) {
    row.hand_lead_ms.store(d.hand_lead * 1000.0, std::memory_order_relaxed);
    // In these rows -1 means there is no such position.
    row.hand_pos_sec.store(d.hand_newest() ? d.hand_newest()->smoothed / song_rate : -1.0, std::memory_order_relaxed);
    row.servo_target_sec.store(d.servo_target ? *d.servo_target / song_rate : -1.0, std::memory_order_relaxed);
    row.scratch_base_ms.store(d.scratch_base / song_rate * 1000.0, std::memory_order_relaxed);
    row.scratch_engine.store(d.jog ? 3.0 : d.vinyl.servo_mode == kServoFollowHand ? 1.0 : 2.0,
                             std::memory_order_relaxed);
  }
  row.fx_state.store(fx_state(d), std::memory_order_relaxed);
  // The blend stays between 0 and 1, so its float sign bit is free to say whether stems are
  // loaded.
  row.stem_state.store(std::bit_cast<uint32_t>(d.stem_mix) | (d.stems ? 1u << 31 : 0u), std::memory_order_relaxed);

  // 10. The channel strip, also for an effect tail ringing out.
  const bool tail = d.fx_rack && d.fx_rack->rate == k.rate && fx_has_work(*d.fx_rack);
  DeckRow out;
  out.position_sec = d.position / song_rate;
  out.gen = d.load_gen;
  out.loaded = d.track != nullptr;
  if (active || tail) {
    render_strip(d.strip, std::span<float>(d.deck_buf).first(2 * frames), active, d.prev_gains, d.gains,
                 d.fx_rack.get(), k, chunk.levels, chunk.program, chunk.cue);
    out.speed = d.speed;
    // A scratched deck reports as playing even with its motor off.
    out.playing = d.playing || d.scratching;
  } else {
    // With no strip pass to measure it, the meter falls by a tenth per chunk.
    d.strip.meter *= 0.9f;
  }
  out.meter = d.strip.meter;
  return out;
}

}  // namespace vt::audio
