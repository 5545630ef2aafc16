// Placeholder for the scratch and vinyl motion until it is built: a grab
// holds the record under the hand, the hand's (or jog's) last rate becomes the
// speed, a release hands the record straight back to the motor, and there is
// no backspin or pick-up ramp. The decks call exactly these entry points; the
// real motion replaces their bodies.
#pragma once

#include <cstdint>
#include <optional>

#include "vt-audio/deck.h"

namespace vt::audio {

// Command drain: the hand takes the record (base in seconds when given).
inline void scratch_grab(Deck& d, std::optional<double> base_sec) {
  d.scratching = true;
  if (base_sec) d.scratch_base = *base_sec * d.song_rate();
  d.hand_rate = 0;
  d.hand_speed = 0;
  d.servo_target = d.position;
  d.history_fresh = true;
}

// Command drain: the hand lets go.
inline void scratch_release(Deck& d, uint32_t /*output_rate*/, bool resume_motor) {
  d.scratching = false;
  d.backspin_left = 0;
  d.resume_left = 0;
  d.servo_target.reset();
  if (resume_motor && d.playing) {
    d.speed = d.rate;
  } else if (!d.playing) {
    d.speed = 0;
  }
}

// Command drain: one hand packet (target frames, rate, velocity only).
inline void hand_update(Deck& d, double /*target*/, double rate, bool /*vel_only*/) { d.hand_rate = rate; }

// Audio thread, per chunk in follow-the-hand mode.
inline void render_hand_lead(Deck&) {}

// Audio thread, per frame while scratching: sets the speed.
inline void render_scratch_frame(Deck& d) {
  d.speed = d.jog ? d.jog_rate : d.hand_rate;
  d.hand_speed = d.speed;
  ++d.frames_since_packet;
}

// Audio thread, per frame while a backspin or a motor pick-up runs.
inline void render_backspin_frame(Deck& d) {
  d.backspin_left = 0;
  d.speed = d.rate;
}
inline void render_resume_frame(Deck& d) {
  d.resume_left = 0;
  d.speed = d.rate;
}

}  // namespace vt::audio
