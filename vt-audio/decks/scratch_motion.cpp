/*
 * Converts hand movement into `speed`, which the deck render applies frame by frame. In follow
 * mode packets become timed points, get smoothed, and are read `hand_lead` seconds late so that
 * the curve has points on both sides of the read time; a packet that changes the curve leaves an
 * offset that fades out. The other modes work from the packets' rates and a target position
 * instead. A grab resets this state, and a release picks the next motion by setting either the
 * backspin or the resume countdown, or by going straight to the motor's rate.
 */
#include "vt-audio/decks/scratch_motion.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "vt-audio/mixer/saturate.h"

namespace vt::audio {
namespace {

// Vinyl settings: a value at or below 0 stands for its default.
double or_default(double value, double fallback) { return value > 0 ? value : fallback; }

// A hand target within the song's frames; 0 without a song.
double clamp_target(const Deck& d, double x) {
  // With 1000 decoded frames a target of 1200 becomes 999. A NaN becomes 0, because `std::max`
  // returns its first argument when the comparison fails.
  const uint64_t available = d.available();
  const double hi = available ? static_cast<double>(available - 1) : 0.0;
  const double c = std::min(hi, std::max(0.0, x));
  return std::isnan(c) ? 0.0 : c;
}

// How far behind the newest packet the path is read.
double lead_margin(const Deck& d) {
  // The read point must stay behind the newest packet until the next one arrives, hence interval
  // plus lateness: 8 ms and 2 ms give 11 ms. The bounds are 3 and 40 ms.
  return std::min(0.04, std::max(0.003, d.packet_interval + d.packet_lateness + 0.001));
}

// A full history drops its oldest point by shifting the rest down one place. Indices and
// references into it then mean other points, so the search hint starts over.
void append_point(Deck& d, HandPoint p) {
  if (d.hand_count >= kHandHistoryPoints) {
    std::copy(d.hand_history.begin() + 1, d.hand_history.end(), d.hand_history.begin());
    d.hand_count = kHandHistoryPoints - 1;
    d.hand_hint = 0;
  }
  d.hand_history[d.hand_count++] = p;
}

// The Hermite blend that fades out the step between the old and new path.
HandSample pending_blend(const Deck& d) {
  const double len = d.blend_len ? static_cast<double>(d.blend_len) : 1.0;
  // `u` runs from 0 to 1 as `blend_left` counts down. The blend starts at exactly the offset and
  // slope `dp` and `dv` and ends at zero for both; with `dp` 10 and `dv` 0 it stands at 5 halfway.
  const double u = 1.0 - static_cast<double>(d.blend_left) / len;
  const double m = len * d.seconds_per_frame;
  const double dp = d.blend_offset[0], dv = d.blend_offset[1];
  const double u2 = u * u, u3 = u2 * u;
  HandSample b;
  b.position = (2 * u3 - 3 * u2 + 1) * dp + (u3 - 2 * u2 + u) * m * dv;
  b.slope = m > 0 ? (6 * u2 - 6 * u) * dp / m + (3 * u2 - 4 * u + 1) * dv : 0.0;
  return b;
}

bool follows_hand(const Deck& d) {
  return d.vinyl.servo_mode == kServoFollowHand && d.hand_count > 0;
}

}  // namespace

void hand_history_restart(Deck& d) {
  const double now = d.chunk_end_time;
  // The anchor is dated 50 ms back so that a first packet stamped slightly before now still counts
  // as newer.
  d.hand_history[0] = HandPoint{now - 0.05, d.position, d.position};
  d.hand_count = 1;
  d.blend_left = 0;
  d.hand_hint = 0;
  d.last_hand_rate = 0;
  d.last_packet_time = now;
  d.history_fresh = true;
}

void scratch_grab(Deck& d, std::optional<double> base_sec) {
  hand_history_restart(d);
  d.scratching = true;
  // The song frame that matches the hand's zero: at position 441000 with a base of 2 s and 44100
  // Hz it is 352800.
  d.scratch_base = base_sec ? d.position - std::max(0.0, *base_sec) * d.song_rate() : 0.0;
  if (std::isnan(d.scratch_base)) d.scratch_base = 0;
  d.servo_target = d.position;
  d.start_ramp_left = d.brake_left = d.backspin_left = d.resume_left = 0;
  d.backspin_speed = 0;
  d.hold_settled = false;
  d.jog_rate = d.hand_rate = d.hand_speed = 0;
  d.frames_since_packet = 0;
}

// Chooses the motion after the hand by its last speed `e`: a fast enough backward throw becomes a
// backspin, anything else returns to the motor's rate.
void scratch_release(Deck& d, uint32_t output_rate, bool resume_motor) {
  d.scratching = false;
  const double hold = or_default(d.vinyl.velocity_hold_ms, 20) / 1000.0;
  const double out_rate = output_rate;
  double e;
  // The default hold of 20 ms is 960 frames at 48000 Hz.
  if (static_cast<double>(d.frames_since_packet) > hold * out_rate) {
    // The hand had stopped before letting go: the record is where the hand left it.
    e = 0;
    d.hand_rate = 0;
    // Differences up to 3 ms of song are left alone, since a jump would be worse than the error it
    // removes.
    if (!d.vel_only && d.servo_target && std::fabs(*d.servo_target - d.position) > 0.003 * d.song_rate())
      deck_seek_to(d, *d.servo_target);
  } else {
    // The speed measured while rendering is preferred; the last packet's rate stands in when that
    // is 0.
    e = d.hand_speed != 0 ? d.hand_speed : d.hand_rate;
    d.hand_rate = 0;
  }
  const double f = d.rate != 0 ? d.rate : 1.0;
  if (e <= -or_default(d.vinyl.backspin_threshold, 2.8)) {
    const double torque = d.vinyl.release_torque > 0 ? 1.25 * d.vinyl.release_torque : 4.0;
    double friction = std::min(9.0, std::max(2.2, torque));
    const double total = std::fabs(f) + std::fabs(e) + 0.5;
    if (total / friction > 3.5) friction = total / 3.5;  // no backspin lasts longer than 3.5 s
    d.backspin_friction = friction;
    // With `f` 1, `e` -3 and friction 4 the total is 4.5, so the countdown is 1.125 s or 54000
    // frames at 48000 Hz. It is a ceiling: slowing from -3 to 0 takes 0.75 s, and
    // `render_backspin_frame` ends there.
    d.backspin_left = saturate_round<uint32_t>(total / friction * out_rate);
    d.backspin_speed = e;
    d.speed = e;
    // A rate of 0 makes standstill the backspin's goal, and reaching it clears `playing`.
    d.rate = 0;
    d.resume_left = 0;
    return;
  }
  if (resume_motor && d.pos_auth) {
    d.resume_left = 0;
    d.speed = f;
  } else {
    // A start time below 12 ms is raised to that, which is 576 frames at 48000 Hz, so the
    // countdown begins above zero at ordinary rates.
    d.resume_left = saturate_round<uint32_t>(std::max(static_cast<double>(d.start_ms), 12.0) / 1000.0 * out_rate);
    d.speed = e;
  }
  d.rate = f;
}

void hand_update(Deck& d, double target, double rate, bool vel_only) {
  if (!(d.scratching && !d.jog && follows_hand(d))) {
    hand_record(d, target, rate, vel_only);
    return;
  }
  const double now = d.chunk_end_time;
  // The path is read at the current lead before and after the packet is recorded, so the offset
  // covers changes to both the points and the lead. If the old path gives 1000 and the new one
  // 1010, `dp` is -10 and the blend starts at 1000.
  HandSample old_path = hand_eval(d, now - d.hand_lead);
  // An unfinished blend is part of what the deck is following, so its remainder is carried into
  // the new offset.
  if (d.blend_left > 0) {
    const HandSample b = pending_blend(d);
    old_path.position += b.position;
    old_path.slope += b.slope;
  }
  hand_record(d, target, rate, vel_only);
  const HandSample new_path = hand_eval(d, now - d.hand_lead);
  const double dp = old_path.position - new_path.position, dv = old_path.slope - new_path.slope;
  d.blend_offset = {dp, dv};
  // A new packet never makes the deck jump: the difference fades out.
  d.blend_left = (std::fabs(dv) > 1e-6 || std::fabs(dp) > 1e-9) ? d.blend_len : 0;
}

void hand_record(Deck& d, double x, double v, bool vel_only) {
  const double now = d.chunk_end_time;
  double t = now;
  // A packet's own time is used if it lies less than 0.5 s before and at most 5 ms after now;
  // otherwise the packet counts as arriving now.
  if (d.hand_time && std::isfinite(*d.hand_time) && now - 0.5 < *d.hand_time && *d.hand_time <= now + 0.005)
    t = *d.hand_time;
  // The default setting of 4 gives 0.02 s, and the limits 1 and 20 give 0.01 s and about 0.045 s.
  // A window of 0 makes `hand_smooth` copy the raw values.
  d.smooth_window = (d.pos_auth || vel_only)
                        ? 0.0
                        : std::sqrt(std::min(20.0, std::max(1.0, or_default(d.vinyl.velocity_smooth_ms, 4)))) * 0.01;
  if (d.history_fresh) d.hand_lead = d.smooth_window + lead_margin(d);
  // Without a history the first packet just anchors the path at the deck's position; its target is
  // not used.
  if (d.hand_count == 0) {
    d.hand_history[0] = HandPoint{t, d.position, d.position};
    d.hand_count = 1;
    return;
  }
  HandPoint& last = d.hand_history[d.hand_count - 1];
  // Rate-only packets carry no position, so one is integrated from the last point: rate 1 for 10
  // ms at 44100 Hz adds 441 frames. The 50 ms cap limits how far a late packet can carry the
  // record.
  if (vel_only) x = last.raw + d.song_rate() * v * std::min(0.05, std::max(0.0, t - d.last_packet_time));
  x = clamp_target(d, x);
  d.last_hand_rate = v;

  if (t > last.time + 1e-6) {
    const double dt = t - d.last_packet_time;
    const double gap = t - last.time;
    const HandPoint prev = last;  // `last` moves when the history is full
    d.last_packet_time = t;
    // If the read point has already passed the previous newest point, the lead grows to bring it
    // back there, within the cap, so the new segment is played from its start.
    if (d.hand_count >= 2 && gap < 0.025 && now - d.hand_lead > prev.time)
      d.hand_lead = std::min(now - prev.time, d.smooth_window + 0.04);
    // After a pause in the packets the path stays flat until shortly before the new point.
    if (x != prev.raw && gap > std::max(3 * d.packet_interval, 0.025))
      append_point(d, HandPoint{t - std::min(d.packet_interval, gap / 2), prev.raw, prev.raw});
    // A running average that takes a fifth of each difference: 10 ms moves to 11 ms after a 15 ms
    // gap. Gaps of 60 ms or more are pauses, and the first gap after a grab is not a packet
    // interval.
    if (dt < 0.06 && !d.history_fresh) d.packet_interval += (dt - d.packet_interval) * 0.2;
    d.history_fresh = false;
    // Lateness rises at once and decays by 0.5% per packet, so one late packet keeps the margin
    // wide for a while.
    d.packet_lateness = std::max(d.packet_lateness * 0.995, std::max(0.0, now - t));
    append_point(d, HandPoint{t, x, x});
    hand_smooth(d, t);
  } else if (t > last.time - 0.002 && d.hand_count >= 2) {
    // A packet within 2 ms before the newest point, or at its time, replaces that value, because a
    // new point there would make a nearly vertical segment. The anchor alone is left untouched.
    last.raw = x;
    hand_smooth(d, last.time);
  }
  // Older packets are ignored.
}

void hand_smooth(Deck& d, double t0) {
  const uint64_t n = d.hand_count;
  const double b = d.smooth_window;
  auto& h = d.hand_history;
  uint64_t start = n == 1 ? 0 : 1;
  // Searches back for the newest point more than one window before `t0`. Points up to there cannot
  // be affected by the change and keep their smoothed values.
  for (uint64_t j = n >= 2 ? n - 2 : 0; j >= 1 && n >= 2; --j) {
    if (h[j].time < t0 - b) {
      start = j + 1;
      break;
    }
  }
  if (start >= n) return;
  if (b <= 0) {
    for (uint64_t j = start; j < n; ++j) h[j].smoothed = h[j].raw;
    return;
  }
  for (uint64_t j = start; j < n; ++j) {
    // The newest point has no later neighbours to average with and stays raw until the next packet
    // smooths it again.
    if (j == 0 || j == n - 1) {
      h[j].smoothed = h[j].raw;
      continue;
    }
    // A local weighted line through the points within one window, never
    // leaving the range of their raw values.
    const double tj = h[j].time, yj = h[j].raw;
    uint64_t lo = j;
    while (lo > 0 && h[lo - 1].time > tj - b) --lo;
    double s0 = 0, st = 0, sy = 0, stt = 0, sty = 0;
    double ymin = yj, ymax = yj;
    for (uint64_t k = lo; k < n && h[k].time < tj + b; ++k) {
      const double dk = h[k].time - tj, yk = h[k].raw - yj;
      const double r = dk / b;
      // The weight falls from 1 at the point to 0 at the window's edge, with 0.75 halfway.
      const double w = 1 - r * r;
      s0 += w;
      st += w * dk;
      sy += w * yk;
      stt += w * dk * dk;
      sty += w * dk * yk;
      ymin = std::min(ymin, h[k].raw);
      ymax = std::max(ymax, h[k].raw);
    }
    const double den = s0 * stt - st * st;
    const double slope = den > 1e-12 * s0 * s0 ? (s0 * sty - st * sy) / den : 0.0;
    // Times and values are relative to point `j`, so the line's intercept is the smoothed value.
    // For raw values 0, 10 and 12 spaced half a window apart the weights are 0.75, 1 and 0.75, and
    // the result is 10 - 6 / 2.5 = 7.6.
    const double y = s0 > 0 ? yj + (sy - slope * st) / s0 : yj;
    h[j].smoothed = std::clamp(y, ymin, ymax);
  }
}

double hand_slope(const Deck& d, uint64_t i) {
  const uint64_t n = d.hand_count;
  if (n < 2 || i >= n) return 0;
  const auto& h = d.hand_history;
  auto quotient = [&](uint64_t a) {
    const double dt = h[a + 1].time - h[a].time;
    return dt > 0 ? (h[a + 1].smoothed - h[a].smoothed) / dt : 0.0;
  };
  if (i == 0) return quotient(0);
  if (i == n - 1) return quotient(n - 2);
  const double h0 = h[i].time - h[i - 1].time, h1 = h[i + 1].time - h[i].time;
  if (!(h0 > 0) || !(h1 > 0)) return 0;
  const double d0 = (h[i].smoothed - h[i - 1].smoothed) / h0;
  const double d1 = (h[i + 1].smoothed - h[i].smoothed) / h1;
  // The hand turned or stood still here, so the curve is level at this point. This also keeps zero
  // slopes out of the divisions below.
  if (d0 * d1 <= 0) return 0;
  // Monotone cubic slopes: the path never overshoots the hand's points.
  const double w1 = 2 * h1 + h0, w2 = h1 + 2 * h0;
  // A weighted harmonic mean leans towards the flatter side: slopes of 100 and 300 over equal gaps
  // give 150, not 200.
  return (w1 + w2) / (w1 / d0 + w2 / d1);
}

HandSample hand_eval(Deck& d, double t) {
  const uint64_t n = d.hand_count;
  if (n == 0) return {d.position, 0};
  const auto& h = d.hand_history;
  // Outside its points the path is flat. These two returns also handle a single point, so `n - 2`
  // below cannot wrap.
  if (!(t > h[0].time)) return {h[0].smoothed, 0};
  if (t >= h[n - 1].time) return {h[n - 1].smoothed, 0};
  // Reads move on little from frame to frame, so the search starts at the last segment found and
  // walks either way.
  uint64_t i = std::min(d.hand_hint, n - 2);
  while (i > 0 && t < h[i].time) --i;
  while (i + 2 < n && t >= h[i + 1].time) ++i;
  d.hand_hint = i;

  const double step = h[i + 1].time - h[i].time;
  const double u = (t - h[i].time) / step;
  const double mi = hand_slope(d, i), mj = hand_slope(d, i + 1);
  const double yi = h[i].smoothed, yj = h[i + 1].smoothed;
  const double u2 = u * u, u3 = u2 * u;
  HandSample s;
  // Cubic Hermite interpolation: it gives `yi` at `u` 0 and `yj` at `u` 1, with the slopes `mi`
  // and `mj` there, so neighbouring segments join smoothly.
  s.position = (2 * u3 - 3 * u2 + 1) * yi + (u3 - 2 * u2 + u) * step * mi + (3 * u2 - 2 * u3) * yj +
               (u3 - u2) * step * mj;
  s.slope = ((6 * u2 - 6 * u) * yi + step * (3 * u2 - 4 * u + 1) * mi + (6 * u - 6 * u2) * yj +
             step * (3 * u2 - 2 * u) * mj) /
            step;
  return s;
}

// Sets the goal that `render_scratch_frame` approaches slowly. The lead may be shortened at once
// when reading past the newest point, because `hand_eval` returns a constant there.
void render_hand_lead(Deck& d) {
  if (d.hand_count == 0) return;
  d.hand_lead_target = d.smooth_window + lead_margin(d);
  const double newest = d.hand_history[d.hand_count - 1].time;
  const double start = d.chunk_start_time;
  // The hand has gone quiet and the read point has caught up with it: no
  // reason to lag behind any longer.
  if (newest < start - 0.05 && start - d.hand_lead > newest) d.hand_lead = d.hand_lead_target;
}

void render_scratch_frame(Deck& d, uint32_t output_rate) {
  if (d.frames_since_packet != std::numeric_limits<uint64_t>::max()) ++d.frames_since_packet;
  const double out_rate = output_rate;
  const double song_rate = d.song_rate();
  const double frame_ratio = song_rate / out_rate;  // song frames per output frame

  if (d.jog) {
    const double tau = or_default(d.vinyl.velocity_smooth_ms, 4) / 1000.0;
    // An exponential approach independent of the output rate: with 4 ms at 48000 Hz, 192 frames
    // leave about 37% of the difference.
    d.speed += (d.jog_rate - d.speed) * (1 - std::exp(-1 / (tau * out_rate)));
    d.servo_target = d.position;
    return;
  }

  if (follows_hand(d)) {
    HandSample s = hand_eval(d, d.frame_time - d.hand_lead);
    if (d.blend_left > 0) {
      s.position += pending_blend(d).position;
      --d.blend_left;
    }
    // The lead changes by at most 0.5% of elapsed time, so correcting 10 ms takes 2 s and bends
    // the hand's motion very little.
    const double max_move = 0.005 * d.seconds_per_frame;
    d.hand_lead += std::clamp(d.hand_lead_target - d.hand_lead, -max_move, max_move);
    const double pc = clamp_target(d, s.position);
    // The deck lands on the hand's path at the next frame.
    d.speed = frame_ratio > 0 ? (pc - d.position) / frame_ratio : 0.0;
    // The path's slope, not the frame's catch-up speed, is kept for `scratch_release`, so fading a
    // blend does not distort the throw.
    d.hand_speed = s.slope / song_rate;
    if (d.vel_only) d.servo_target = pc;
    return;
  }

  const double hold = or_default(d.vinyl.velocity_hold_ms, 20) / 1000.0;
  double v;
  if (static_cast<double>(d.frames_since_packet) <= hold * out_rate) {
    v = d.hand_rate;
    if (d.vel_only) d.servo_target = d.position;
  } else {
    v = 0;
    if (d.vel_only) d.servo_target = d.position;
    if (!d.hold_settled) {
      // The one correction after the hand went still.
      d.hold_settled = true;
      if (d.servo_target && std::fabs(*d.servo_target - d.position) > 0.003 * song_rate && !d.pos_auth)
        deck_seek_to(d, *d.servo_target);
    }
  }
  const double err = (d.servo_target ? *d.servo_target : d.position) - d.position;
  const double maxc = or_default(d.vinyl.max_correction, 0.35);
  const double gain = or_default(d.vinyl.servo_gain, 20);
  // With the defaults, an error of 10 ms of song gives a correction of 0.2, and the limit of 0.35
  // is reached at 17.5 ms.
  double corr = std::min(maxc, std::max(-maxc, gain * err / song_rate));
  const uint8_t mode = d.vinyl.servo_mode;
  const bool velocity_only = mode == 2 || mode == 3 || mode == 4;
  double speed;
  if (d.pos_auth && !velocity_only) {
    // The correction may slow the hand's direction but never reverse it.
    if (v > 1e-7) {
      corr = std::max(corr, -v);
    } else if (v < -1e-7) {
      corr = std::min(corr, -v);
    }
    if (mode == 1) {
      speed = corr;
    } else {
      // The speed that would reach the target in this one frame. It caps the result below, so the
      // deck does not overshoot; a sum pointing away from the target becomes 0.
      const double need = frame_ratio > 0 ? err / frame_ratio : 0.0;
      const double sum = v + corr;
      speed = err >= 0 ? std::min(need, std::max(0.0, sum)) : std::max(need, std::min(0.0, sum));
    }
  } else {
    speed = mode == 1 ? corr : velocity_only ? v : v + corr;
  }
  d.hand_speed = speed;
  d.speed = speed;
}

// Changes the speed linearly, by friction / rate per frame, and snaps to the goal once within one
// step. Expects `backspin_left` above 0, as the counter is unsigned and decremented before the
// test.
void render_backspin_frame(Deck& d, uint32_t output_rate) {
  const double step = d.backspin_friction / static_cast<double>(output_rate);
  const double diff = d.rate - d.backspin_speed;
  if (std::fabs(diff) > step) {
    d.backspin_speed += diff > 0 ? step : -step;
  } else {
    d.backspin_speed = d.rate;
  }
  d.speed = d.backspin_speed;
  --d.backspin_left;
  if (d.backspin_left == 0 || d.backspin_speed == d.rate) {
    d.backspin_left = 0;
    d.backspin_speed = 0;
    d.speed = d.rate;
    if (d.rate == 0) d.playing = false;
  }
}

// Approaches the motor's rate exponentially, with a time constant of 1 / torque seconds, about
// 0.31 s by default. The last frame sets the rate exactly, whatever difference remains;
// `resume_left` must be above 0 on entry.
void render_resume_frame(Deck& d, uint32_t output_rate) {
  const double torque = or_default(d.vinyl.release_torque, 3.2);
  d.speed += (d.rate - d.speed) * (1 - std::exp(-torque / static_cast<double>(output_rate)));
  if (--d.resume_left == 0) d.speed = d.rate;
}

}  // namespace vt::audio
