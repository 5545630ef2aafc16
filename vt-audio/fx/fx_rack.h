// A deck's effect rack: the memory and fixed tables of the eight effect units
// behind the deck's one selectable effect (delay and echo share a unit).
// A rack is built for one output rate, off the audio thread: building
// allocates every ring, the reverb's responses and FFT convolvers and the
// distortion's tables, so that processing allocates nothing and takes no lock.
// Only the thread that owns the mixer touches a rack.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace vt::audio {

// The effect kind byte as the fx command carries it.
inline constexpr uint8_t kFxFilter = 0, kFxDelay = 1, kFxEcho = 2, kFxPingpong = 3, kFxFlanger = 4, kFxPhaser = 5,
                         kFxChorus = 6, kFxReverb = 7, kFxDistortion = 8, kFxNone = 255;
inline constexpr int kFxUnits = 8;

struct StereoFrame {
  float l = 0, r = 0;
};

// Ring of stereo frames; pos holds the index of the most recently written one.
struct StereoRing {
  explicit StereoRing(size_t n = 0) : frames(n) {}
  std::vector<StereoFrame> frames;
  uint64_t pos = 0;

  size_t size() const { return frames.size(); }
  void push(StereoFrame v) {
    pos = pos + 1 == frames.size() ? 0 : pos + 1;
    frames[pos] = v;
  }
  // The value pushed d + 1 frames before the next push, linearly interpolated;
  // callers keep 0 <= d <= size - 2.
  StereoFrame read(double d) const;
  void clear();
};

// FxBiquad state and coefficients, computed in f64 (filter and phaser stages).
struct FxBiquad {
  double b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
  double x1[2] = {}, x2[2] = {}, y1[2] = {}, y2[2] = {};
  StereoFrame tick(StereoFrame v);
  void clear_state();
};

// Inline: the phaser runs four of these a frame.
inline StereoFrame FxBiquad::tick(StereoFrame v) {
  double in[2] = {v.l, v.r};
  float out[2];
  for (int c = 0; c < 2; ++c) {
    double y = b0 * in[c] + b1 * x1[c] + b2 * x2[c] - a1 * y1[c] - a2 * y2[c];
    // A runaway or denormal state must not persist.
    if (!std::isfinite(y) || std::fabs(y) < 1e-30) y = 0;
    x2[c] = x1[c];
    x1[c] = in[c];
    y2[c] = y1[c];
    y1[c] = y;
    out[c] = static_cast<float>(y);
  }
  return {out[0], out[1]};
}

struct SweepFilter {
  FxBiquad q;
  double nyquist = 0;
};

struct FeedbackDelay {
  StereoRing main, feedback_ring{134};
  double delay_frames = 0;
  float feedback = 0;
};

struct PingPongDelay {
  StereoRing first, second, feedback_ring{134};
  double delay_frames = 0;
};

struct ModulatedDelay {
  StereoRing main, feedback_ring{134};
  double base_frames = 0, depth_frames = 0, lfo_hz = 0;
  float feedback = 0;
};

struct Phaser {
  std::array<FxBiquad, 4> stages;
  double nyquist = 0;
};

// Partitioned overlap-save convolver: the response from tap `offset` on, with
// its output exactly `block` frames late.
class FftConvolver {
 public:
  FftConvolver(std::span<const float> left, std::span<const float> right, uint64_t offset, uint64_t block);
  ~FftConvolver();
  FftConvolver(const FftConvolver&) = delete;
  FftConvolver& operator=(const FftConvolver&) = delete;

  // Audio thread.
  StereoFrame tick(StereoFrame x);
  void clear();
  size_t partitions() const { return partitions_; }

 private:
  struct Channel {
    std::vector<float> parts;  // partitions_ spectra of (block + 1) complex, interleaved re/im
    std::vector<float> ring;   // ring_len_ spectra
    std::vector<float> input;  // 2 block
    std::vector<float> output; // block
  };
  void run_block(Channel& ch);

  uint64_t block_;
  size_t partitions_ = 0, ring_len_ = 1;
  uint64_t index_ = 0, ring_pos_ = 0;
  Channel ch_[2];
  // FFT buffers the plans were made for (fftwf_malloc'ed, so aligned).
  float* time_ = nullptr;  // 2 block real samples
  float* freq_ = nullptr;  // block + 1 complex
  void* forward_ = nullptr;
  void* inverse_ = nullptr;
};

struct ConvolutionReverb {
  std::vector<float> head_left, head_right;
  StereoRing history{128};
  std::unique_ptr<FftConvolver> early, late;
};

struct Waveshaper {
  std::array<float, 128> up_kernel{}, down_kernel{};
  std::array<float, 256> curve{};
  float zero_offset = 0;
  StereoRing history{128}, decimation{260};
};

struct FxRack {
  SweepFilter filter;
  FeedbackDelay delay;
  PingPongDelay pingpong;
  ModulatedDelay flanger;
  Phaser phaser;
  ModulatedDelay chorus;
  ConvolutionReverb reverb;
  Waveshaper distortion;
  std::array<bool, kFxUnits> clear_pending{};
  std::array<uint64_t, kFxUnits> tail_left{};
  uint64_t silent_frames = 0;
  uint64_t clock = 0;  // frames since built; the LFOs run on clock / rate
  uint32_t rate = 0;
  float wet = 0, dry = 1;
  float wet_now = 0, dry_now = 1;
  uint8_t kind = kFxNone;
};

// Off the audio thread: a rack for one output rate, kind none.
std::unique_ptr<FxRack> build_fx_rack(uint32_t rate);

// The reverb's two impulse responses for a rack of this rate (fixed seed, so
// every rack of a rate sounds the same).
struct ImpulseResponses {
  std::vector<float> left, right;
};
ImpulseResponses reverb_impulse_responses(uint32_t rate);

ModulatedDelay new_modulated_delay(double c, double max_s, double base_s, double depth_s, double lfo_hz,
                                   float feedback);
// Audio thread: the delayed signal only, no dry part.
StereoFrame modulated_delay_tick(ModulatedDelay& m, StereoFrame x, double t);

// Unit a kind feeds (0..7), or -1 for none.
int fx_unit_of(uint8_t kind);

// The fx command's effect: kind and wet amount (non-finite gives 0.35,
// clamped to 0..1); clears nothing, the next chunk ramps to the new levels.
void set_fx(FxRack& rack, uint8_t kind, float wet);

// Audio thread: runs the rack over a chunk of interleaved stereo frames in
// place. A rack built for another rate leaves the chunk as it is.
void render_fx(FxRack& rack, std::span<float> chunk, uint32_t out_rate);
inline void process_fx(FxRack& rack, std::span<float> chunk, uint32_t out_rate) { render_fx(rack, chunk, out_rate); }

// Whether a deck that is otherwise idle must still be rendered (with silence
// in) for its effect; the caller checks the rack's rate against the output's.
bool fx_has_work(const FxRack& rack);

}  // namespace vt::audio
