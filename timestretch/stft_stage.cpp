#include "timestretch/stft_stage.h"

#include <algorithm>

#include "timestretch/window.h"

namespace vt::ts {

void StftStage::setup(size_t inCh, size_t outCh, size_t L, size_t hop) {
  inChannels = inCh;
  outChannels = outCh;
  blockLen = L;
  fftSize = transform_size(L);
  transform = std::make_unique<RealTransform>(fftSize);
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
}

void StftStage::add_frame_weights() {
  const float n = static_cast<float>(fftSize);
  size_t pos = outputPos % blockLen;
  for (size_t j = 0; j < blockLen; ++j) {
    weightRing[pos] += analysisWindow[j] * synthesisWindow[j] * n;
    if (++pos == blockLen) pos = 0;
  }
}

void StftStage::reset(float floor) {
  inputWritePos = blockLen;
  outputPos = 0;
  std::fill(inputHistory.begin(), inputHistory.end(), 0.0f);
  std::fill(outputRing.begin(), outputRing.end(), 0.0f);
  std::fill(spectra.begin(), spectra.end(), Complex32{});
  std::fill(weightRing.begin(), weightRing.end(), 0.0f);
  add_frame_weights();
  // Each frame now holds the weight sum of an endless run of earlier blocks
  // one interval apart.
  if (blockLen > interval) {
    for (size_t i = blockLen - interval; i-- > 0;) weightRing[i] += weightRing[i + interval];
  }
  for (float& w : weightRing) w = floor * w + kWeightFloor;
  consume(interval);
}

void StftStage::feed(size_t channel, const float* samples, size_t n) {
  float* ring = inputHistory.data() + channel * historyLen;
  size_t pos = inputWritePos % historyLen;
  for (size_t i = 0; i < n; ++i) {
    ring[pos] = samples[i];
    if (++pos == historyLen) pos = 0;
  }
}

void StftStage::analyse(size_t channel, size_t lag, const float* history, uint64_t writePos) {
  const float* ring = history + channel * historyLen;
  size_t start = (writePos + 2 * historyLen - blockLen - lag) % historyLen;
  const size_t a = analysisOffset;
  const size_t n = fftSize;
  // Zero the gap between the frame's two halves, then place the windowed
  // frame so that its sample a lands at index 0: the bins' phases then refer
  // to the frame's centre. The half before a wraps to the end, negated,
  // because the half-bin transform is antiperiodic over N.
  std::fill(timeBuffer.begin() + (blockLen - a), timeBuffer.begin() + (n - a), 0.0f);
  size_t pos = start;
  for (size_t j = 0; j < blockLen; ++j) {
    float v = ring[pos] * analysisWindow[j];
    if (j >= a) {
      timeBuffer[j - a] = v;
    } else {
      timeBuffer[n - a + j] = -v;
    }
    if (++pos == historyLen) pos = 0;
  }
  transform->forward(timeBuffer.data(), spectrum(channel));
}

void StftStage::synthesise(size_t channel) {
  if (channel == 0) add_frame_weights();
  transform->inverse(spectrum(channel), timeBuffer.data());
  float* ring = outputRing.data() + channel * blockLen;
  const size_t s = synthesisOffset;
  const size_t n = fftSize;
  size_t pos = outputPos % blockLen;
  for (size_t j = 0; j < blockLen; ++j) {
    float v = j >= s ? synthesisWindow[j] * timeBuffer[j - s] : -synthesisWindow[j] * timeBuffer[n - s + j];
    ring[pos] += v;
    if (++pos == blockLen) pos = 0;
  }
}

void StftStage::consume(size_t n) {
  for (size_t c = 0; c < outChannels; ++c) {
    float* ring = outputRing.data() + c * blockLen;
    size_t pos = outputPos;
    for (size_t i = 0; i < n; ++i) {
      ring[pos] = 0.0f;
      if (++pos == blockLen) pos = 0;
    }
  }
  size_t pos = outputPos;
  for (size_t i = 0; i < n; ++i) {
    weightRing[pos] = kWeightFloor;
    if (++pos == blockLen) pos = 0;
  }
  outputPos = (outputPos + n) % blockLen;
}

}  // namespace vt::ts
