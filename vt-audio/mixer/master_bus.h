// The mixing desk of the native decks: each deck's channel strip (trim, three
// band equaliser, filter knob, effect, fader, crossfader, headphone send) into
// the program bus, and the master stage (bus gain, soft limiter, headphone
// mix) from the program bus into the output buffers. Audio thread only.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace vt::audio {

struct FxRack;

// A deck's gains as the gains command last set them.
struct DeckGains {
  float trim = 1;
  float eq_low = 0, eq_mid = 0, eq_high = 0;  // band gain in dB is 12 x the value; 0 is off
  float filter = 0;                           // < -0.02 low-pass, > 0.02 high-pass
  float fader = 1;
  float xf = 1;  // crossfader weight, already shaped by the page's curve
  bool pfl = false;
  bool af = false;  // Auto Fader
};

// One second-order section, coefficients divided by a0, transposed direct
// form II with a state pair per channel.
struct Biquad {
  float b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
  float l1 = 0, l2 = 0, r1 = 0, r2 = 0;
  bool on = false;

  float step(float x, float& s1, float& s2) const {
    const float y = b0 * x + s1;
    s1 = b1 * x - a1 * y + s2;
    s2 = b2 * x - a2 * y;
    return y;
  }
  void run(float& l, float& r) {
    l = step(l, l1, l2);
    r = step(r, r1, r2);
  }
};

struct EqCache {
  float low, mid, high, filter;
  uint32_t rate;
};

struct ChannelStrip {
  std::optional<EqCache> eq_cache;  // what the sections were designed for; cleared at a rate change
  Biquad low, mid, high, filter;
  float meter = 0;  // post-fader peak, decaying by 0.9 per chunk
};

// cos and sin of the three equaliser corners (250 Hz, 1 kHz, 4 kHz).
struct EqCorners {
  std::array<float, 3> cos{}, sin{};
};

// What a chunk computes once for every deck.
struct ChunkConstants {
  uint32_t rate = 48000;
  uint32_t frames = 1;
  double glide = 0;
  double open_coef = 0, close_coef = 0;
  double kl_step = 0;
  uint32_t declick = 0;
  uint32_t xf_ramp = 1;
  EqCorners eq;
};
ChunkConstants make_chunk_constants(uint32_t rate, uint32_t frames);

struct MasterLevels {
  float volume = 0.85f;
  float program = 1.0f;  // the studio's program gain (talkback ducking)
  float hp_mix = 0.5f;   // headphones: 0 cue sends only, 1 program only
  float hp_volume = 1.0f;
  bool cue_separate = false;  // a separate headphone output is in use
};

struct MasterBus {
  MasterLevels levels;
  float prev_bus_gain = 0.85f;
  std::array<float, 2> meters{};
};

// Redesigns the four sections when a knob or the rate changed.
void design_sections(ChannelStrip& strip, const DeckGains& gains, uint32_t rate, const EqCorners& corners);

// One deck's strip for one chunk. `deck_buf` holds 2 x frames samples; a deck
// that is not active is processed only for its effect tail (its buffer is
// cleared). Adds into `program` and `cue`, updates `prev` and the meter.
void render_strip(ChannelStrip& strip, std::span<float> deck_buf, bool active, DeckGains& prev, const DeckGains& gains,
                  FxRack* fx, const ChunkConstants& k, const MasterLevels& levels, std::span<float> program,
                  std::span<float> cue);

// The program bus through the bus gain ramp and the limiter into the outputs.
void render_master(MasterBus& bus, std::span<const float> program, std::span<float> master, std::span<float> cue);

// The soft knee above 0.8: approaches but never reaches 1.
float soft_limit(float x);

}  // namespace vt::audio
