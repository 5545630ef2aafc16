// One native deck: its transport, motor, loop, gains and render state, and
// the payloads of the deck commands (codes 0 to 22) that change it. A deck is
// owned by the thread that owns the mixer and is changed only by the command
// drain; nothing here locks, allocates or frees a song.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "timestretch/timestretch.h"
#include "vt-audio/decks/deck_reports.h"
#include "vt-audio/stems/deck_stems.h"
#include "vt-audio/fx/fx_rack.h"
#include "vt-audio/mixer/master_bus.h"
#include "vt-audio/mixer/mixer_command.h"
#include "vt-audio/mixer/spsc_ring.h"
#include "vt-audio/decks/track_audio.h"

namespace vt::audio {

inline constexpr uint32_t kNoSongRate = 44100;  // positions of an empty deck are counted at this rate
inline constexpr uint32_t kDeclickFrames = 96;
inline constexpr uint32_t kMaxChunkFrames = 8192;

// Deck command codes.
namespace deck_cmd {
inline constexpr uint64_t kServoNoTarget = 0, kServo = 1, kLoad = 2, kUnload = 3, kPlay = 4, kPause = 5, kSeek = 6,
                          kRate = 7, kKeyLock = 8, kLoop = 9, kMotor = 10, kScratch = 11, kScratchRate = 12,
                          kHold = 14, kVinyl = 15, kGains = 16, kFx = 17, kStems = 18, kStemGains = 19,
                          kStemMix = 20, kStemProbe = 21, kReport = 22;
}

// Scratch settings, kept whole from the vinyl command. The sender fills
// absent or unusable values with these defaults.
struct VinylConfig {
  double velocity_hold_ms = 20;
  double servo_gain = 20;
  double max_correction = 0.35;
  double release_torque = 3.2;
  double backspin_threshold = 2.8;
  double velocity_smooth_ms = 4;
  double max_speed = 16;
  uint8_t servo_mode = 0;  // 0..9; 8 follows the hand
};
inline constexpr uint8_t kServoFollowHand = 8;

// Payloads, fields in the order the senders lay them out.
struct ServoPayload {
  double target = 0;  // seconds; used by code 1 only
  bool rate_given = false;
  double rate = 0;
  bool hold_given = false;
  double hold_ms = 0;
  uint64_t at_given = 0;  // 1 = given
  double at = 0;          // seconds on the engine clock
  bool mode_given = false;
  uint8_t servo_mode = 0;
  bool vel_only = false;
  bool pos_auth = false;
  bool fresh = true;
};
struct LoadPayload {
  double at = 0;  // seconds
  uint32_t gen = 0;
};
struct PlayPayload {
  bool at_given = false;
  double at = 0;
  double rate = 1.0;
};
struct SeekPayload {
  bool rate_given = false;
  double rate = 0;
  double at = 0;
  bool keep = false;
};
struct RatePayload {
  double rate = 1.0;
};
struct OnPayload {  // key lock, stem probe
  bool on = false;
};
struct LoopPayload {
  double in = 0;
  double out = 0;
  bool on = false;
};
struct MotorPayload {
  float start_ms = 40;
  float brake_ms = 120;
  bool instant_start = false;
  bool instant_stop = false;
};
struct ScratchPayload {
  uint64_t base_given = 0;  // 1 = given
  double base = 0;          // seconds
  bool active = false;
  bool jog = false;
  bool resume_motor = false;
};
struct FxPayload {
  float wet = 0.35f;
  uint8_t kind = kFxNone;
};
struct StemsPayload {  // owns the stems (may be absent)
  std::array<float, 4> gains{1, 1, 1, 1};
  uint32_t gen = 0;
  float ramp_ms = 20;
  bool on = false;
};
struct StemGainsPayload {
  std::array<float, 4> gains{1, 1, 1, 1};
  float ramp_ms = 15;
};
struct StemMixPayload {
  float ramp_ms = 20;
  bool on = false;
};

// One point of the hand's recent path: engine-clock seconds, and positions in
// song frames as smoothed and as sent.
struct HandPoint {
  double time = 0;
  double smoothed = 0;
  double raw = 0;
};
inline constexpr uint64_t kHandHistoryPoints = 160;

struct StretcherDestroy {
  void operator()(TimeStretcher* s) const { stretch_destroy(s); }
};
using StretcherHandle = std::unique_ptr<TimeStretcher, StretcherDestroy>;

// The deck's source mix for one chunk: stem gains and song-to-stems blend at
// the chunk's start and end.
struct StemMix {
  std::array<float, 4> start_gains{};
  std::array<float, 4> end_gains{};
  float mix_start = 0;
  float mix_end = 0;
  bool enabled = false;
};

struct Deck {
  // Scratch and hand following.
  std::optional<double> servo_target;
  std::optional<double> hand_time;
  std::optional<double> pending_seek;
  bool stretch_primed = false;
  std::optional<float> stem_probe;
  uint64_t stem_probe_acc = 0;
  DeckGains gains;
  std::unique_ptr<FxRack> fx_rack;

  std::shared_ptr<TrackAudio> track;
  double position = 0;
  double speed = 0;
  double rate = 1.0;
  double start_ramp_from = 0, start_ramp_to = 0;
  uint32_t start_ramp_left = 0, start_ramp_len = 0;
  double brake_from = 0, brake_to = 0;
  uint32_t brake_left = 0, brake_len = 0;
  double loop_in = 0, loop_out = 0;
  bool loop_on = false;
  double kl_blend = 0;
  double jog_rate = 0;
  double hand_rate = 0;
  double hand_speed = 0;
  uint64_t frames_since_packet = 0;
  double scratch_base = 0;
  VinylConfig vinyl;
  double backspin_friction = 0, backspin_speed = 0;
  double hand_lead = 0;

  // The hand's path while scratching, oldest point first.
  std::array<HandPoint, kHandHistoryPoints> hand_history{};
  uint64_t hand_count = 0;
  uint64_t hand_hint = 0;  // segment of the last trajectory lookup
  double packet_interval = 0.005;
  double packet_lateness = 0;
  double hand_lead_target = 0;
  double smooth_window = 0;
  double last_hand_rate = 0;
  double last_packet_time = 0;
  std::array<double, 2> blend_offset{};  // frames, frames per second

  // Key lock. Made for one output rate, and re-made only off the audio
  // thread (at creation and by a rate change); the render only uses them.
  StretcherHandle stretcher;
  uint64_t stretch_channels = 2;
  uint32_t stretch_rate = 0;
  std::vector<float> stretch_in;        // 16392 frames: a chunk at rate 2
  std::vector<float> preroll;           // floor(0.15 s) of frames plus 64
  std::vector<float> stretch_out;       // one chunk
  std::vector<float> stretch_prev_out;  // the old position's sound after a deferred seek
  double stretch_read_pos = 0;
  double stretch_feed_acc = 0;
  // Output frames after priming before the stretcher's sound is whole: its
  // output side starts empty, so the stretched share stays 0 until then.
  uint32_t stretch_warm_left = 0;

  double chunk_start_time = 0, chunk_end_time = 0, frame_time = 0;
  double seconds_per_frame = 1.0 / 48000.0;

  // Render state.
  std::array<float, 2 * kMaxChunkFrames> deck_buf{};
  DeckGains prev_gains;
  ChannelStrip strip;
  float run_gain = 0;
  float auto_fader_gain = 1;
  bool moving_forward = true;
  double declick_from = 0;
  uint32_t declick_left = 0;

  std::shared_ptr<DeckStems> stems;
  std::array<float, 4> stem_gains{1, 1, 1, 1};
  std::array<float, 4> stem_gains_target{1, 1, 1, 1};
  uint32_t stem_ramp_left = 0;
  float stem_mix = 0, stem_mix_target = 0, stem_mix_step = 0;

  uint32_t load_gen = 0;
  float start_ms = 40, brake_ms = 120;
  uint32_t backspin_left = 0, resume_left = 0;
  uint32_t blend_left = 0, blend_len = 0;

  bool playing = false, instant_start = false, instant_stop = false, key_lock = false, scratching = false,
       jog = false, vel_only = false, pos_auth = false, history_fresh = false, hold_settled = false,
       ended = false;

  // The song's rate, or the empty deck's counting rate.
  double song_rate() const { return track && track->rate ? track->rate : kNoSongRate; }
  // Frames a position may be clamped to; 0 without a song.
  uint64_t available() const { return track ? track->available_frames() : 0; }
  // The newest point of the hand's path, when there is one.
  const HandPoint* hand_newest() const { return hand_count ? &hand_history[hand_count - 1] : nullptr; }
};

// Where objects the audio thread lets go of leave for the engine to free. A
// full ring never makes the audio thread free one: the reference waits here
// and is offered again with the next hand-back, and when even these places
// are taken it is kept for the life of the process.
template <class T>
class ReturnPath {
 public:
  explicit ReturnPath(SpscProducer<std::shared_ptr<T>> ring) : ring_(std::move(ring)) {}
  void hand_back(std::shared_ptr<T> object) {
    for (auto& h : held_) {
      if (h && ring_.push(std::move(h))) h.reset();
    }
    if (!object || ring_.push(std::move(object))) return;
    for (auto& h : held_) {
      if (!h) {
        h = std::move(object);
        return;
      }
    }
    static_cast<void>(new std::shared_ptr<T>(std::move(object)));  // kept for good, never freed here
  }

 private:
  SpscProducer<std::shared_ptr<T>> ring_;
  std::array<std::shared_ptr<T>, 64> held_;
};
using TrackReturn = ReturnPath<TrackAudio>;

// What a deck command needs besides the deck.
struct DeckEnv {
  uint32_t output_rate;
  DeckReportRow& row;
  TrackReturn& returns;
};

// Applies one deck command (codes 0 to 22) to the deck; takes the song or
// stems the command owns.
void apply_deck_command(Deck& deck, MixerCommand& command, DeckEnv env);

// Moves the deck to frame x (clamped), with a declick when it is moving.
void deck_seek_to(Deck& deck, double x);
// Hands a stems record (with its songs) back through the return ring.
void hand_back_stems(TrackReturn& returns, std::shared_ptr<DeckStems> stems);
// Hands the deck's stems back through the return ring.
void deck_drop_stems(Deck& deck, TrackReturn& returns);

// The 4-point Catmull-Rom spline between p0 and p1 at t in [0, 1).
inline float catmull_rom(float pm, float p0, float p1, float p2, float t) {
  const float c1 = 0.5f * (p1 - pm);
  const float c2 = pm - 2.5f * p0 + 2.0f * p1 - 0.5f * p2;
  const float c3 = 0.5f * (p2 - pm) + 1.5f * (p0 - p1);
  return p0 + t * (c1 + t * (c2 + t * c3));
}

// One interpolated frame of a decoded song at a fractional position; frames
// outside [0, available) read as silence.
std::array<float, 2> read_deck_frame(const TrackAudio& song, double position, uint64_t available);
// A loop the read position wraps in: past `out` it moves back by out - in.
struct RunLoop {
  bool on;
  double in;
  double out;

  double wrap(double position) const { return on && position >= out ? position + (in - out) : position; }
};
// read_deck_frame at `position` and then `step` further each time, n frames
// interleaved into out, the position wrapped by `loop` after each step;
// returns the position after the last.
double read_deck_run(const TrackAudio& song, uint64_t available, double position, double step, const RunLoop& loop,
                     uint64_t n, float* out);
// The weighted sum of the stems at a song position.
std::array<float, 2> read_stems_frame(const DeckStems& stems, double position, const std::array<float, 4>& gains);
// The frame the deck plays at `position`, with the chunk's stem mix at t in [0, 1).
std::array<float, 2> read_source_frame(const TrackAudio& song, uint64_t available, const DeckStems* stems,
                                       const StemMix& mix, float t, double position, std::optional<float>* probe,
                                       uint64_t* probe_count);

}  // namespace vt::audio
