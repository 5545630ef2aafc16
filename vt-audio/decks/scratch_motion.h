// Scratch and vinyl motion: what a deck makes of the hand on the record.
//
// Hand packets arrive through the command drain and build a short, smoothed
// path of where the hand was (`hand_record`, `hand_smooth`); the render reads
// that path per output frame (`hand_eval`) or turns the packets' rates into
// a speed with a position correction (the servo), or follows a jog wheel.
// Letting go starts a backspin or a motor pick-up, also stepped per frame.
//
// Everything here runs on the thread that owns the mixer: no lock, no
// allocation, fixed storage of 160 points per deck. Times are engine-clock
// seconds (the deck's `chunk_end_time` is "now"), positions song frames,
// speeds multiples of normal speed.
#pragma once

#include <cstdint>
#include <optional>

#include "vt-audio/decks/deck.h"

namespace vt::audio {

// A position and its slope (frames per second) on the hand's path.
struct HandSample {
  double position = 0;
  double slope = 0;
};

// Command drain: the hand takes the record (base in seconds when given).
void scratch_grab(Deck& d, std::optional<double> base_sec);
// Command drain: the path starts again at the record's position (a grab, or
// a repeated grab while already scratching).
void hand_history_restart(Deck& d);
// Command drain: the hand lets go, into a backspin or a motor pick-up.
void scratch_release(Deck& d, uint32_t output_rate, bool resume_motor);
// Command drain: one hand packet or hold (target in song frames).
void hand_update(Deck& d, double target, double rate, bool vel_only);

// The path routines behind the above and the render.
void hand_record(Deck& d, double target, double rate, bool vel_only);
void hand_smooth(Deck& d, double from_time);
HandSample hand_eval(Deck& d, double time);
double hand_slope(const Deck& d, uint64_t i);

// Audio thread, once per chunk in follow-the-hand mode: where the lead heads.
void render_hand_lead(Deck& d);

// Audio thread, per output frame, before the song is read: the speed while
// the hand is on the record (may move `position` by a settled hold's jump),
// during a backspin, and during a motor pick-up.
void render_scratch_frame(Deck& d, uint32_t output_rate);
void render_backspin_frame(Deck& d, uint32_t output_rate);
void render_resume_frame(Deck& d, uint32_t output_rate);

}  // namespace vt::audio
