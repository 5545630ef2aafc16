/*
 * Carries audio between sample rings and spectra. Input gathers in one history ring per channel;
 * analysis cuts a windowed frame from a copy of those rings and transforms it into the channel's
 * spectrum, and synthesis turns the spectrum back and overlap-adds it at the output position. A
 * parallel ring sums the weight that each block added, so that the reader can divide the window
 * and transform gain out of the output. Input and output spectra share one storage, so analysis
 * overwrites whatever synthesis has not yet used.
 */
#include "timestretch/stft_stage.h"

#include <algorithm>

#include "timestretch/wide_vectors.h"
#include "timestretch/window.h"

namespace vt::ts {
namespace {

// `__restrict` promises that the arrays do not overlap; callers must keep to that.
VT_WIDE_VECTORS void add_into(float* __restrict dst, const float* __restrict src, size_t n) {
  for (size_t k = 0; k < n; ++k) dst[k] += src[k];
}

VT_WIDE_VECTORS void window_into(float* __restrict dst, const float* __restrict src, const float* __restrict w,
                                 size_t n) {
  for (size_t k = 0; k < n; ++k) dst[k] = src[k] * w[k];
}

VT_WIDE_VECTORS void window_negated_into(float* __restrict dst, const float* __restrict src,
                                         const float* __restrict w, size_t n) {
  for (size_t k = 0; k < n; ++k) {
    float v = src[k] * w[k];
    dst[k] = -v;
  }
}

VT_WIDE_VECTORS void add_windowed(float* __restrict dst, const float* __restrict w, const float* __restrict src,
                                  size_t n) {
  for (size_t k = 0; k < n; ++k) dst[k] += w[k] * src[k];
}

VT_WIDE_VECTORS void add_windowed_negated(float* __restrict dst, const float* __restrict w,
                                          const float* __restrict src, size_t n) {
  for (size_t k = 0; k < n; ++k) dst[k] += -w[k] * src[k];
}

}  // namespace

// Leaves the ring positions alone and the weights at zero, so reset() has to follow before output
// is divided by them.
void StftStage::setup(size_t inCh, size_t outCh, size_t L, size_t hop) {
  inChannels = inCh;
  outChannels = outCh;
  blockLen = L;
  fftSize = transform_size(L);
  transform = std::make_unique<RealTransform>(fftSize);
  // Room for a block that ends one hop back: L + hop frames, plus one.
  historyLen = L + hop + 1;
  bins = fftSize / 2;
  inputHistory.assign(inChannels * historyLen, 0.0f);
  outputRing.assign(outChannels * L, 0.0f);
  weightRing.assign(L, 0.0f);
  spectra.assign(std::max(inChannels, outChannels) * bins, Complex32{});
  timeBuffer.assign(fftSize, 0.0f);
  analysisWindow = build_window(L, hop);
  synthesisWindow = analysisWindow;
  interval = hop;
  analysisOffset = L / 2;
  synthesisOffset = L / 2;
  frameWeights.resize(L);
  const float n = static_cast<float>(fftSize);
  // The factor n matches the gain of the unscaled inverse transform.
  for (size_t j = 0; j < L; ++j) frameWeights[j] = analysisWindow[j] * synthesisWindow[j] * n;
}

void StftStage::add_frame_weights() {
  for_each_run(outputPos % blockLen, blockLen, blockLen,
               [&](size_t j, size_t pos, size_t n) { add_into(weightRing.data() + pos, frameWeights.data() + j, n); });
}

void StftStage::reset(float floor) {
  inputWritePos = blockLen;
  framesFed += historyLen;
  outputPos = 0;
  std::fill(inputHistory.begin(), inputHistory.end(), 0.0f);
  std::fill(outputRing.begin(), outputRing.end(), 0.0f);
  std::fill(spectra.begin(), spectra.end(), Complex32{});
  std::fill(weightRing.begin(), weightRing.end(), 0.0f);
  add_frame_weights();
  // Each frame now holds the weight sum of an endless run of earlier blocks
  // one interval apart.
  if (blockLen > interval) {
    // Runs downwards so that entry i + interval is already a full sum. With 6 frames and interval
    // 2, entry 3 becomes w3 + w5, then entry 1 becomes w1 + w3 + w5; upwards, entry 1 would miss
    // w5.
    for (size_t i = blockLen - interval; i-- > 0;) weightRing[i] += weightRing[i + interval];
  }
  for (float& w : weightRing) w = floor * w + kWeightFloor;
  consume(interval);
}

void StftStage::feed(size_t channel, const float* samples, size_t n) {
  float* ring = inputHistory.data() + channel * historyLen;
  for_each_run(inputWritePos % historyLen, historyLen, n,
               [&](size_t j, size_t pos, size_t run) { std::copy(samples + j, samples + j + run, ring + pos); });
}

void StftStage::analyse(size_t channel, size_t lag, const float* history, uint64_t writePos) {
  const float* ring = history + channel * historyLen;
  // Adding two ring lengths keeps the unsigned subtraction from going below zero. With a block of
  // 8, a ring of 11, writePos 3 and lag 2, start is 15 % 11 = 4, and the frame covers 4 to 10,
  // then 0.
  size_t start = (writePos + 2 * historyLen - blockLen - lag) % historyLen;
  const size_t a = analysisOffset;
  const size_t n = fftSize;
  // Zero the gap between the frame's two halves, then place the windowed
  // frame so that its sample a lands at index 0: the bins' phases then refer
  // to the frame's centre. The half before a wraps to the end, negated,
  // because the half-bin transform is antiperiodic over N.
  std::fill(timeBuffer.begin() + (blockLen - a), timeBuffer.begin() + (n - a), 0.0f);
  const float* w = analysisWindow.data();
  float* t = timeBuffer.data();
  for_each_run(start, historyLen, blockLen, [&](size_t j, size_t pos, size_t run) {
    // A run can straddle sample a, so it is split there. With a = 4 and fftSize 8, a first run of
    // 7 puts samples 0 to 3 at 4 to 7, negated, and samples 4 to 6 at 0 to 2.
    if (j < a) {
      size_t k = std::min(run, a - j);
      window_negated_into(t + (n - a + j), ring + pos, w + j, k);
      j += k;
      pos += k;
      run -= k;
    }
    if (run > 0) window_into(t + (j - a), ring + pos, w + j, run);
  });
  transform->forward(timeBuffer.data(), spectrum(channel));
}

void StftStage::synthesise(size_t channel) {
  // All channels share one weight ring, so the weights go in once per block, with channel 0, and
  // outputPos must not move until the last channel is added.
  if (channel == 0) add_frame_weights();
  transform->inverse(spectrum(channel), timeBuffer.data());
  float* ring = outputRing.data() + channel * blockLen;
  const size_t s = synthesisOffset;
  const size_t n = fftSize;
  const float* w = synthesisWindow.data();
  const float* t = timeBuffer.data();
  for_each_run(outputPos % blockLen, blockLen, blockLen, [&](size_t j, size_t pos, size_t run) {
    // Undoes the rotation of analyse(): the first half is read from the buffer's end and negated a
    // second time, which restores its sign.
    if (j < s) {
      size_t k = std::min(run, s - j);
      add_windowed_negated(ring + pos, w + j, t + (n - s + j), k);
      j += k;
      pos += k;
      run -= k;
    }
    if (run > 0) add_windowed(ring + pos, w + j, t + (j - s), run);
  });
}

void StftStage::consume(size_t n) {
  for (size_t c = 0; c < outChannels; ++c) {
    float* ring = outputRing.data() + c * blockLen;
    for_each_run(outputPos, blockLen, n, [&](size_t, size_t pos, size_t run) { std::fill_n(ring + pos, run, 0.0f); });
  }
  // The weights drop to a tiny positive value instead of zero because they are divisors.
  for_each_run(outputPos, blockLen, n,
               [&](size_t, size_t pos, size_t run) { std::fill_n(weightRing.data() + pos, run, kWeightFloor); });
  // The wrap keeps outputPos below blockLen, which the loops above rely on when they pass it on
  // without a modulo.
  outputPos = (outputPos + n) % blockLen;
}

}  // namespace vt::ts
