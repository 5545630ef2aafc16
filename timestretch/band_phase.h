// Band phase propagation: between a block's analysis and its synthesis the
// band steps keep every band's input magnitude and decide its phase, once
// along time (the previous output advanced by the input's phase gain over one
// interval) and once along frequency (from settled neighbours, with band
// distances scaled by the stretch ratio). The loudest channel of each band is
// settled first and the others follow it, which keeps the stereo image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>

#include "timestretch/complex32.h"

namespace vt::ts {

struct BandState {
  Complex32 current;   // this block's analysis at lag 0
  Complex32 previous;  // one interval of input earlier
  Complex32 output;    // previous block's output until the steps replace it
  float energy = 0.0f;  // |current|^2
};

struct BandInput {
  float energy = 0.0f;  // band energy used for this block (last block's before the time step)
  float re = 0.0f;
  float im = 0.0f;
};

// Everything a band step reads; the lists are channel-major, bands per channel.
struct BandContext {
  size_t channels;
  size_t bands;
  size_t fftSize;
  size_t interval;
  float stretchRatio;
  bool analyseInput;
  BandState* states;
  BandInput* inputs;
  std::mt19937* rng;  // drawn from only when the stretch ratio exceeds 2
  const Complex32* rotation;  // from build_rotation: each band's phase advance over one interval
};

// Each band's phase advance over one interval (bands values), the same for
// every block: a rotation by (j + 1/2) 2 pi interval / fftSize, built by the
// recurrence the rotation step used to run per block, so its values are
// those bit for bit.
void build_rotation(size_t fftSize, size_t interval, size_t bands, Complex32* out);

// Number of band steps of one block.
size_t band_step_count(size_t channels, bool analyseInput);

// Runs band step g (0 <= g < band_step_count); steps run in increasing g.
void run_band_step(const BandContext& ctx, size_t g);

}  // namespace vt::ts
