// The short-time Fourier stage of the stretcher: per-channel input history
// rings, the overlap-add output rings with their window-weight ring, the
// window, the transform and the per-channel spectra.
//
// Everything is sized by setup(); no other member function allocates.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "timestretch/complex32.h"
#include "timestretch/real_transform.h"

namespace vt::ts {

// Calls f(j, pos, n) for the runs of count steps from ring position start in
// which the position does not wrap: steps j .. j + n - 1 at positions
// pos .. pos + n - 1. The ring loops are these runs, so each can be a plain
// loop over contiguous memory.
template <typename F>
void for_each_run(size_t start, size_t ringLen, size_t count, F f) {
  size_t pos = start;
  for (size_t j = 0; j < count;) {
    size_t n = std::min(count - j, ringLen - pos);
    f(j, pos, n);
    j += n;
    pos += n;
    if (pos == ringLen) pos = 0;
  }
}

class StftStage {
 public:
  void setup(size_t inChannels, size_t outChannels, size_t blockLen, size_t interval);
  // Clears histories and rings, seeds the weight ring with `floor` times the
  // steady-state weights (so the first blocks fade in) and consumes one interval.
  void reset(float floor);

  // Writes n samples of one channel at the write position; advance() moves the
  // position once every channel has been fed.
  void feed(size_t channel, const float* samples, size_t n);
  void advance(size_t n) {
    inputWritePos = (inputWritePos + n) % historyLen;
    framesFed += n;
  }

  // Analyses the L frames of `history` (a copy of inputHistory taken when its
  // write position was `writePos`) that end `lag` frames before that position.
  void analyse(size_t channel, size_t lag, const float* history, uint64_t writePos);
  // Overlap-adds the inverse transform of spectra[channel] at outputPos.
  void synthesise(size_t channel);
  // Clears n frames of the output and weight rings from outputPos on and
  // moves outputPos past them.
  void consume(size_t n);

  Complex32* spectrum(size_t channel) { return spectra.data() + channel * bins; }
  size_t fft_size() const { return fftSize; }

  std::unique_ptr<RealTransform> transform;
  uint64_t inputWritePos = 0;
  // Frames fed since setup, so that a copy of the history can catch up on
  // only what is new; reset() counts as a whole history fed.
  uint64_t framesFed = 0;
  std::vector<float> inputHistory;  // inChannels rings of historyLen frames
  uint64_t outputPos = 0;
  std::vector<float> outputRing;  // outChannels rings of blockLen frames
  std::vector<float> weightRing;  // blockLen frames
  size_t inChannels = 0;
  size_t outChannels = 0;
  size_t historyLen = 0;
  size_t blockLen = 0;
  size_t fftSize = 0;
  size_t bins = 0;
  size_t interval = 0;
  std::vector<float> analysisWindow;
  std::vector<float> synthesisWindow;
  size_t analysisOffset = 0;
  size_t synthesisOffset = 0;
  // Each frame's weight, analysis window times synthesis window times N.
  std::vector<float> frameWeights;
  std::vector<Complex32> spectra;
  std::vector<float> timeBuffer;

  static constexpr float kWeightFloor = 1e-30f;

 private:
  void add_frame_weights();
};

}  // namespace vt::ts
