// The deck commands as the command drain applies them, on the thread that owns
// the mixer. Every command the page must see applied raises the row's
// `events` counter so the page can tell a report reflects it.
#include <algorithm>
#include <cmath>

#include "vt-audio/decks/deck.h"
#include "vt-audio/decks/scratch_motion.h"

namespace vt::audio {
namespace {

// Each call to apply_deck_command takes one command, reads the payload type that its code calls
// for, and changes Deck fields that the render pass picks up later. Motor motion is held as
// countdowns (start ramp, brake, backspin, resume): a nonzero count means that motion is running,
// so play and pause set one up and rendering walks it down. Position changes after a load go
// through move_to, which either jumps with a short crossfade or leaves a pending seek for the
// key-locked render. Songs and stems that leave the deck are passed to the TrackReturn in DeckEnv.
constexpr double kMaxU32 = 4294967295.0;

// Frames of a motor ramp: never fewer than 1.
uint32_t ramp_frames(uint32_t output_rate, double ms) {
  double n = static_cast<double>(output_rate) * ms / 1000.0;
  n = std::min(kMaxU32, std::max(0.0, n));  // NaN ends at 0
  if (std::isnan(n)) n = 0;
  const auto frames = static_cast<uint32_t>(n);
  // The count is later a divisor and its nonzero value marks the ramp as running, so 0 ms still
  // gives one frame. At 48000 Hz, 8 ms gives 384.
  return frames < 2 ? 1 : frames;
}

// Share of the stem blend to move per output frame. At 48000 Hz, 10 ms gives 1/480; a zero,
// negative or NaN time gives 1, a full change within one frame.
float mix_step(uint32_t output_rate, float ramp_ms) {
  const float ms = std::max(0.0f, ramp_ms);
  return 1.0f / std::max(1.0f, static_cast<float>(output_rate) * (std::isnan(ms) ? 0.0f : ms) / 1000.0f);
}

void bump(DeckEnv& env) { env.row.events.fetch_add(1, std::memory_order_relaxed); }

// Starts from standstill even if the deck was moving, unless instant_start puts it at full rate at
// once. The ramp's target is a snapshot: a rate command that comes during the ramp shows when its
// last frame sets the speed to d.rate.
void start_motor(Deck& d, uint32_t output_rate) {
  if (d.instant_start) {
    d.speed = d.rate;
    d.start_ramp_left = 0;
  } else {
    const uint32_t n = ramp_frames(output_rate, std::max(static_cast<double>(d.start_ms), 0.0));
    d.start_ramp_from = 0;
    d.start_ramp_to = d.rate;
    d.start_ramp_left = n;
    d.start_ramp_len = n;
    d.speed = 0;
  }
}

void load(Deck& d, MixerCommand& c, DeckEnv& env) {
  const auto p = c.payload<LoadPayload>();
  deck_drop_stems(d, env.returns);
  auto old = std::move(d.track);
  d.track = c.take<std::shared_ptr<TrackAudio>>();
  if (old) {
    // Tells the song's decode thread to stop; its loop tests this flag before each packet. It has
    // to be set before the reference is moved away on the next line.
    old->detach.store(true, std::memory_order_release);
    env.returns.hand_back(std::move(old));
  }
  // Stems arrive later in their own command, and stems() compares their generation with this one
  // to refuse those of an earlier song.
  d.load_gen = p.gen;
  d.playing = false;
  d.speed = 0;
  // Any countdown left running would carry the old song's motion or crossfade into the new one.
  d.start_ramp_left = d.brake_left = d.backspin_left = d.resume_left = d.declick_left = 0;
  d.scratching = d.loop_on = d.ended = false;
  d.pending_seek.reset();
  d.stretch_primed = false;
  d.kl_blend = 0;
  // Not clamped: the song may still be decoding up to there.
  d.position = std::max(0.0, p.at) * d.song_rate();
  if (std::isnan(d.position)) d.position = 0;
  bump(env);
}

// Without a song it returns before the counter is raised, so the page sees no event for it.
void play(Deck& d, MixerCommand& c, DeckEnv& env) {
  if (!d.track) return;
  const auto p = c.payload<PlayPayload>();
  // Done before the motor fields change, because move_to decides between a jump and a deferred
  // seek from the state the deck is in now. A start position is ignored while a hand holds the
  // record.
  if (p.at_given && !d.scratching) deck_seek_to(d, std::max(0.0, p.at) * d.song_rate());
  d.rate = p.rate;
  d.brake_left = 0;
  d.ended = false;
  if (d.backspin_left != 0) {
    d.backspin_left = 0;
    d.resume_left = 0;
    start_motor(d, env.output_rate);
  } else {
    const bool was_resuming = d.resume_left != 0;
    d.resume_left = 0;
    // A play during a brake also lands here: the brake was cancelled above, and the speed glides
    // from where it had fallen back to the rate, with no new start ramp. A cancelled resume does
    // get a full start.
    if (!was_resuming && d.playing && d.speed != 0) {
      bump(env);  // the running motor is left alone
      return;
    }
    start_motor(d, env.output_rate);
  }
  d.playing = true;
  bump(env);
}

// Three cases in order of priority: under the hand the deck just loses its playing state, a
// backspin is given a rate of 0 or cut short, and a running motor stops at once or brakes.
void pause(Deck& d, DeckEnv& env) {
  if (d.scratching) {
    d.playing = false;
    d.speed = 0;
  } else if (d.backspin_left != 0) {
    d.rate = 0;
    if (d.instant_stop) {
      d.backspin_left = 0;
      d.backspin_speed = 0;
      d.playing = false;
      d.speed = 0;
    }
  } else if (d.playing) {
    d.resume_left = 0;
    if (d.instant_stop) {
      d.playing = false;
      d.speed = 0;
      d.declick_left = 0;
    } else {
      // `playing` stays on until the render finishes the brake.
      d.start_ramp_left = 0;
      // advance_speed tests the start ramp and the resume before the brake, so both must be
      // cleared or the brake would wait for them. Braking begins at the speed reached so far, and
      // a second pause during it starts the full length again from there.
      d.brake_from = d.speed;
      d.brake_to = 0;
      d.brake_left = d.brake_len = ramp_frames(env.output_rate, std::max(static_cast<double>(d.brake_ms), 8.0));
    }
  }
  bump(env);
}

// Steps 2 to 4 of a seek, with x already clamped.
void move_to(Deck& d, double x) {
  // All these conditions describe a deck running steadily with key lock fully faded in. In that
  // case the position stays as it is until the render takes the pending seek, and a newer deferred
  // seek replaces an older one.
  if (d.kl_blend >= 1.0 && d.stretch_primed && d.playing && !d.scratching && d.start_ramp_left == 0 &&
      d.brake_left == 0 && d.backspin_left == 0 && d.resume_left == 0 && d.rate >= 0.5 && d.rate <= 2.0) {
    d.pending_seek = x;  // the key-locked render moves the deck
    return;
  }
  if (d.playing || d.scratching) {
    // The old place keeps sounding while it fades out against the new one. A deck at rest has
    // nothing to fade, so it moves without this.
    d.declick_from = d.position;
    d.declick_left = kDeclickFrames;
  }
  d.position = x;
  d.stretch_primed = false;
}

double clamp_to_song(const Deck& d, double x) {
  const double c = std::min(static_cast<double>(d.available()), std::max(0.0, x));
  return std::isnan(c) ? 0.0 : c;
}

void seek(Deck& d, MixerCommand& c, DeckEnv& env) {
  const auto p = c.payload<SeekPayload>();
  // A seek during a brake or backspin finishes the stop immediately. This comes before move_to,
  // which then sees a stopped deck and moves it without a crossfade.
  if (d.brake_left != 0 && !d.scratching) {
    d.brake_left = 0;
    d.playing = false;
    d.speed = 0;
  }
  if (d.backspin_left != 0 && !d.scratching) {
    d.backspin_left = 0;
    d.backspin_speed = 0;
    d.playing = false;
    d.speed = 0;
  }
  if (p.keep && !d.scratching) {
    d.resume_left = 0;
    // With keep and a rate the deck runs at that rate at once, with no ramp. It follows the two
    // stops above so that it can set playing again after they cleared it.
    if (p.rate_given) {
      d.playing = true;
      d.start_ramp_left = 0;
      d.rate = d.speed = p.rate;
    }
  }
  const double x = d.track ? clamp_to_song(d, std::max(0.0, p.at) * d.song_rate()) : 0.0;
  move_to(d, x);
  d.ended = false;
  bump(env);
}

void rate(Deck& d, MixerCommand& c) {
  const double r = c.payload<RatePayload>().rate;
  // The motor's rate is left alone under the hand; the value is used just for a jog and otherwise
  // dropped.
  if (d.scratching) {
    if (d.jog) d.jog_rate = r;
    return;
  }
  d.rate = r;
  // A resume in progress is cut off and the speed jumps to the new rate. In normal play the speed
  // is not touched here and glides there during rendering.
  if (d.resume_left != 0 && d.start_ramp_left == 0) {
    d.resume_left = 0;
    d.speed = r;
  }
}

void set_loop(Deck& d, MixerCommand& c) {
  const auto p = c.payload<LoopPayload>();
  // An empty, reversed or NaN range turns the loop off, though its points are still stored. At a
  // song rate of 44100, 4 s to 8 s becomes frames 176400 to 352800.
  d.loop_on = p.on && p.out > p.in;
  d.loop_in = std::max(0.0, p.in) * d.song_rate();
  d.loop_out = std::max(0.0, p.out) * d.song_rate();
  d.stretch_primed = false;
}

void scratch(Deck& d, MixerCommand& c, DeckEnv& env) {
  const auto p = c.payload<ScratchPayload>();
  d.jog = p.jog;
  // Only a change of state reaches scratch_grab or scratch_release. A repeated release does
  // nothing beyond storing the jog flag.
  if (p.active == d.scratching) {
    if (p.active) {  // a repeated grab restarts the hand at the record
      hand_history_restart(d);
      d.hand_rate = 0;
      d.servo_target = d.position;
    }
    return;
  }
  if (p.active) {
    scratch_grab(d, p.base_given == 1 ? std::optional<double>(p.base) : std::nullopt);
  } else {
    scratch_release(d, env.output_rate, p.resume_motor);
  }
  d.stretch_primed = false;
}

void hold(Deck& d) {
  if (!d.scratching) return;
  d.hand_rate = 0;
  d.frames_since_packet = 0;
  d.hold_settled = false;
  double target;
  if (d.vel_only) {
    // Velocity-only control has no position target to rely on, so the hand's newest raw position
    // is taken when following the hand, and the deck's own position otherwise.
    target = (d.vinyl.servo_mode == kServoFollowHand && d.hand_newest()) ? d.hand_newest()->raw : d.position;
    d.servo_target = target;
  } else {
    target = d.servo_target ? *d.servo_target : d.position;
  }
  hand_update(d, target, 0, false);
  // Outside follow mode, a deck more than 3 ms from its target (about 132 frames at 44100) jumps
  // there. Since the deck is scratching, move_to crossfades the jump and does not defer it.
  if (d.servo_target && d.vinyl.servo_mode != kServoFollowHand &&
      std::fabs(*d.servo_target - d.position) > 0.003 * d.song_rate()) {
    deck_seek_to(d, *d.servo_target);
  }
}

// Serves two codes: kServo sets a new target, while kServoNoTarget keeps the one already stored. A
// packet that is not fresh updates the hand but leaves the modes and the packet timer as they
// were.
void servo(Deck& d, MixerCommand& c) {
  const auto p = c.payload<ServoPayload>();
  if (c.code == deck_cmd::kServo) {
    // The target comes in seconds and scratch_base is in song frames, so the base is added after
    // the conversion.
    const double x = std::max(0.0, p.target) * d.song_rate() + d.scratch_base;
    d.servo_target = clamp_to_song(d, x);
  }
  if (p.rate_given) d.hand_rate = std::clamp(p.rate, -16.0, 16.0);
  d.jog = false;
  if (!p.fresh) {
    if (d.servo_target) hand_update(d, *d.servo_target, d.hand_rate, false);
    return;
  }
  d.vel_only = p.vel_only;
  // Velocity-only wins when a packet asks for both.
  d.pos_auth = p.pos_auth && !p.vel_only;
  if (p.mode_given) d.vinyl.servo_mode = p.servo_mode;
  if (p.hold_given && std::isfinite(p.hold_ms) && p.hold_ms > 0) d.vinyl.velocity_hold_ms = p.hold_ms;
  if (d.pos_auth && d.servo_target) d.servo_target = clamp_to_song(d, *d.servo_target);
  d.frames_since_packet = 0;
  d.hold_settled = false;
  d.hand_time = p.at_given == 1 ? std::optional<double>(p.at) : std::nullopt;
  hand_update(d, d.servo_target ? *d.servo_target : d.position, d.hand_rate, d.vel_only);
}

void stems(Deck& d, MixerCommand& c, DeckEnv& env) {
  const auto p = c.payload<StemsPayload>();
  // Taken out of the command before the check, so that refused stems can still be handed back.
  auto incoming = c.take<std::shared_ptr<DeckStems>>();
  if (p.gen != d.load_gen || !d.track) {
    // Meant for a song that is no longer on the deck.
    hand_back_stems(env.returns, std::move(incoming));
    return;
  }
  deck_drop_stems(d, env.returns);
  const bool present = incoming != nullptr;
  d.stems = std::move(incoming);
  d.stem_gains = d.stem_gains_target = p.gains;
  d.stem_ramp_left = 0;
  // New stems start silent and the blend climbs from the plain song towards them. Their gains are
  // set with no ramp, as nothing of them is heard yet.
  d.stem_mix = 0;
  d.stem_mix_target = p.on && present ? 1.0f : 0.0f;
  d.stem_mix_step = mix_step(env.output_rate, p.ramp_ms);
  d.stretch_primed = false;
  bump(env);
}

void stem_gains(Deck& d, MixerCommand& c, DeckEnv& env) {
  const auto p = c.payload<StemGainsPayload>();
  d.stem_gains_target = p.gains;
  float n = std::round(static_cast<float>(env.output_rate) * std::max(0.0f, p.ramp_ms) / 1000.0f);
  n = std::isnan(n) ? 0.0f : std::min(n, 4294967295.0f);
  // As a float the limit rounds up to 4294967296, which does not fit in 32 bits, so the top value
  // is chosen by hand instead of being cast.
  const auto frames = n >= 4294967295.0f ? UINT32_MAX : static_cast<uint32_t>(n);
  // The render looks at the gain targets while this count is above 0, so a count of 0 would leave
  // the new gains unapplied.
  d.stem_ramp_left = frames == 0 ? 1 : frames;
}

}  // namespace

void deck_seek_to(Deck& d, double x) { move_to(d, clamp_to_song(d, x)); }

void hand_back_stems(TrackReturn& returns, std::shared_ptr<DeckStems> stems) {
  if (!stems) return;
  // A song reference that shares ownership of the whole stems record: the
  // record and its four songs are freed together when the engine drops it.
  static TrackAudio marker;
  returns.hand_back(std::shared_ptr<TrackAudio>(std::move(stems), &marker));
}

void deck_drop_stems(Deck& d, TrackReturn& returns) {
  hand_back_stems(returns, std::move(d.stems));
  d.stems.reset();
  // The blend drops to 0 without a ramp, because no stems remain to fade from.
  d.stem_mix = d.stem_mix_target = 0;
}

void apply_deck_command(Deck& d, MixerCommand& c, DeckEnv env) {
  switch (c.code) {
    case deck_cmd::kServoNoTarget:
    case deck_cmd::kServo:
      servo(d, c);
      break;
    case deck_cmd::kLoad:
      load(d, c, env);
      break;
    case deck_cmd::kUnload:
      deck_drop_stems(d, env.returns);
      if (auto old = std::move(d.track)) {
        old->detach.store(true, std::memory_order_release);
        env.returns.hand_back(std::move(old));
      }
      d.track.reset();
      d.playing = false;
      d.position = 0;
      bump(env);
      break;
    case deck_cmd::kPlay:
      play(d, c, env);
      break;
    case deck_cmd::kPause:
      pause(d, env);
      break;
    case deck_cmd::kSeek:
      seek(d, c, env);
      break;
    case deck_cmd::kRate:
      rate(d, c);
      break;
    case deck_cmd::kKeyLock:
      d.key_lock = c.payload<OnPayload>().on;
      break;
    case deck_cmd::kLoop:
      set_loop(d, c);
      break;
    case deck_cmd::kMotor: {
      const auto p = c.payload<MotorPayload>();
      // New times apply from the next start or brake; a ramp already running keeps its length.
      d.start_ms = p.start_ms;
      d.brake_ms = p.brake_ms;
      d.instant_start = p.instant_start;
      d.instant_stop = p.instant_stop;
      break;
    }
    case deck_cmd::kScratch:
      scratch(d, c, env);
      break;
    case deck_cmd::kScratchRate: {
      d.jog = true;
      // The vinyl setting limits the jog in both directions, with 16 standing in when it is zero
      // or negative.
      const double m = d.vinyl.max_speed > 0 ? d.vinyl.max_speed : 16.0;
      d.jog_rate = std::clamp(c.payload<RatePayload>().rate, -m, m);
      break;
    }
    case deck_cmd::kHold:
      hold(d);
      break;
    case deck_cmd::kVinyl:
      d.vinyl = c.payload<VinylConfig>();
      break;
    case deck_cmd::kGains:
      d.gains = c.payload<DeckGains>();
      break;
    case deck_cmd::kFx: {
      const auto p = c.payload<FxPayload>();
      const float wet = std::isfinite(p.wet) ? std::clamp(p.wet, 0.0f, 1.0f) : 0.35f;
      if (d.fx_rack) set_fx(*d.fx_rack, p.kind, wet);
      break;
    }
    case deck_cmd::kStems:
      stems(d, c, env);
      break;
    case deck_cmd::kStemGains:
      stem_gains(d, c, env);
      break;
    case deck_cmd::kStemMix: {
      if (!d.stems) break;
      const auto p = c.payload<StemMixPayload>();
      d.stem_mix_target = p.on ? 1.0f : 0.0f;
      d.stem_mix_step = mix_step(env.output_rate, p.ramp_ms);
      break;
    }
    case deck_cmd::kStemProbe:
      // The presence of a value is the switch for the probe, and the value itself is the largest
      // difference found so far.
      d.stem_probe = c.payload<OnPayload>().on ? std::optional<float>(0.0f) : std::nullopt;
      d.stem_probe_acc = 0;
      env.row.stem_probe_frames.store(0, std::memory_order_relaxed);
      env.row.stem_probe_max.store(0.0f, std::memory_order_relaxed);
      break;
    case deck_cmd::kReport:
      bump(env);
      break;
    default:
      break;  // 13 is never sent
  }
}

}  // namespace vt::audio
