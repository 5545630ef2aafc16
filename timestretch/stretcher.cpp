#include "timestretch/stretcher.h"

#include <algorithm>
#include <cmath>

#include "timestretch/wide_vectors.h"

using vt::ts::BandContext;
using vt::ts::BandState;

namespace {

constexpr float kSilence = 1e-15f;
constexpr float kResetWeightFloor = 0.1f;
constexpr float kSpreadSlack = 0.999f;
constexpr float kSampleLimit = 1e6f;
constexpr int64_t kLowestBlockPos = INT64_MIN / 4;

// A deck can hand us garbage (a broken decoder, a bad gain); NaN or infinity
// would poison the band state for good, and samples of absurd size would
// overflow the band maths. Audio-range samples pass unchanged.
inline float clean(float x) {
  if (!std::isfinite(x)) return 0.0f;
  return std::clamp(x, -kSampleLimit, kSampleLimit);
}

// Channel c of n interleaved frames, `stride` samples apart, cleaned.
VT_WIDE_VECTORS void clean_channel(const float* __restrict from, size_t stride, size_t n, float* __restrict to) {
  if (stride == 2) {
    for (size_t i = 0; i < n; ++i) to[i] = clean(from[2 * i]);
  } else {
    for (size_t i = 0; i < n; ++i) to[i] = clean(from[i * stride]);
  }
}

// n frames of a stereo ring divided by their weights into interleaved output;
// what was read is cleared.
VT_WIDE_VECTORS void read_stereo(float* __restrict left, float* __restrict right, float* __restrict weights,
                                 size_t n, float* __restrict out) {
  for (size_t k = 0; k < n; ++k) {
    const float weight = weights[k];
    out[2 * k] = left[k] / weight;
    out[2 * k + 1] = right[k] / weight;
    left[k] = 0.0f;
    right[k] = 0.0f;
    weights[k] = vt::ts::StftStage::kWeightFloor;
  }
}

// Copies n frames (at most the whole ring) of a ring of ringLen frames from
// position pos on into the same positions of its copy.
void copy_ring_span(const float* from, float* to, size_t ringLen, size_t pos, size_t n) {
  vt::ts::for_each_run(pos, ringLen, std::min(n, ringLen),
                       [&](size_t, size_t at, size_t run) { std::copy_n(from + at, run, to + at); });
}

inline int64_t round_half_away(float x) {
  if (!(x > -9e18f && x < 9e18f)) return x > 0 ? INT64_MAX : 0;
  return std::llround(x);
}

}  // namespace

void TimeStretcher::configure(size_t channelCount, size_t blockLen, size_t interval, bool spread) {
  spreadWork = spread;
  channels = static_cast<int32_t>(channelCount);
  stft.setup(channelCount, channelCount, blockLen, interval);
  stft.reset(kResetWeightFloor);
  inputSnapshot = stft.inputHistory;
  outputSnapshot = stft.outputRing;
  weightSnapshot = stft.weightRing;
  take_snapshots();
  feedScratch.assign(blockLen + interval, 0.0f);
  bands = static_cast<int32_t>(stft.bins);
  bandStates.assign(channelCount * stft.bins, BandState{});
  bandInputs.assign(channelCount * stft.bins, vt::ts::BandInput{});
  bandRotation.assign(stft.bins, vt::ts::Complex32{});
  vt::ts::build_rotation(stft.fftSize, stft.interval, stft.bins, bandRotation.data());
  framesSinceBlock = ~uint64_t{0};
  blockSteps = stepsDone = 0;
  analyseInput = lagAnalysis = false;
}

void TimeStretcher::take_snapshots() {
  inputSnapshotPos = stft.inputWritePos;
  inputSnapshotFed = stft.framesFed;
  std::copy(stft.inputHistory.begin(), stft.inputHistory.end(), inputSnapshot.begin());
  outputSnapshotPos = stft.outputPos;
  std::copy(stft.outputRing.begin(), stft.outputRing.end(), outputSnapshot.begin());
  std::copy(stft.weightRing.begin(), stft.weightRing.end(), weightSnapshot.begin());
}

// Brings the input copy up to the live history by copying only the frames
// fed since the last copy (all of them when a whole history or more was).
void TimeStretcher::refresh_input_snapshot() {
  const size_t H = stft.historyLen;
  const uint64_t fed = stft.framesFed - inputSnapshotFed;
  if (fed >= H) {
    std::copy(stft.inputHistory.begin(), stft.inputHistory.end(), inputSnapshot.begin());
  } else {
    for (size_t c = 0; c < size_t(channels); ++c) {
      copy_ring_span(stft.inputHistory.data() + c * H, inputSnapshot.data() + c * H, H, size_t(inputSnapshotPos % H),
                     size_t(fed));
    }
  }
  inputSnapshotPos = stft.inputWritePos;
  inputSnapshotFed = stft.framesFed;
}

void TimeStretcher::reset() {
  stft.reset(kResetWeightFloor);
  take_snapshots();
  lastBlockInputPos = -1;
  std::fill(bandStates.begin(), bandStates.end(), BandState{});
  silentFrames = 0;
  seekPending = false;
  framesSinceBlock = ~uint64_t{0};
  blockSteps = stepsDone = 0;
  analyseInput = lagAnalysis = false;
}

void TimeStretcher::wipe_bands() {
  framesSinceBlock = ~uint64_t{0};
  blockSteps = stepsDone = 0;
  analyseInput = lagAnalysis = false;
  std::fill(bandStates.begin(), bandStates.end(), BandState{});
}

int32_t TimeStretcher::input_latency() const {
  return static_cast<int32_t>(stft.blockLen - stft.blockLen / 2);
}

int32_t TimeStretcher::output_latency() const {
  return static_cast<int32_t>(stft.blockLen / 2 + (spreadWork ? stft.interval : 0));
}

void TimeStretcher::seek(const float* input, int32_t frames, double playbackRate) {
  const size_t n = stft.blockLen + stft.interval;
  const size_t given = frames > 0 ? static_cast<size_t>(frames) : 0;
  const size_t used = std::min(given, n);
  const float* from = input + (given - used) * strideChannels;
  std::fill(feedScratch.begin(), feedScratch.end(), 0.0f);
  float sum = 0.0f;
  for (size_t c = 0; c < size_t(channels); ++c) {
    float* dst = feedScratch.data() + (n - used);
    for (size_t i = 0; i < used; ++i) {
      float v = clean(from[i * strideChannels + c]);
      dst[i] = v;
      sum += v * v;
    }
    stft.feed(c, feedScratch.data(), n);
  }
  stft.advance(n);
  if (sum >= kSilence) {
    silentFrames = 0;
    bandsLive = true;
  }
  seekPending = true;
  const double interval = double(stft.interval);
  seekStretch = interval * playbackRate > 1.0 ? static_cast<float>(1.0 / playbackRate)
                                              : static_cast<float>(interval);
}

// Feeds input frames first .. first + count - 1 of the call into every
// channel's history.
void TimeStretcher::feed_frames(const float* input, int64_t first, int64_t count) {
  if (count <= 0) return;
  const size_t n = static_cast<size_t>(count);
  const float* from = input + size_t(first) * strideChannels;
  for (size_t c = 0; c < size_t(channels); ++c) {
    clean_channel(from + c, strideChannels, n, feedScratch.data());
    stft.feed(c, feedScratch.data(), n);
  }
  stft.advance(n);
}

void TimeStretcher::start_block(const float* input, int64_t frame, int32_t inputFrames,
                                int32_t outputFrames, int64_t& consumed) {
  const uint64_t C = uint64_t(channels);
  const int64_t interval = int64_t(stft.interval);
  stepsDone = 0;
  blockSteps = 0;
  framesSinceBlock = 0;

  // The input position of this output frame, rounded halves away from zero.
  float position = (float(frame) * float(inputFrames)) / float(outputFrames);
  int64_t s = std::clamp<int64_t>(round_half_away(position), 0, inputFrames);
  int64_t advance = s - lastBlockInputPos;
  lastBlockInputPos = s;

  // Frames older than one full history are never read, so a long jump skips them.
  int64_t w = std::min<int64_t>(s - consumed, int64_t(stft.blockLen) + interval);
  feed_frames(input, s - w, w);
  consumed = s;

  refresh_input_snapshot();
  if (spreadWork) {
    // Earlier blocks are read from the copy while this one is built, one
    // interval ahead, in the live ring. The copy is read for one interval
    // only, before the next block copies again, so only those frames are
    // copied.
    outputSnapshotPos = stft.outputPos;
    const size_t L = stft.blockLen;
    const size_t at = size_t(stft.outputPos);
    for (size_t c = 0; c < C; ++c) {
      copy_ring_span(stft.outputRing.data() + c * L, outputSnapshot.data() + c * L, L, at, stft.interval);
    }
    copy_ring_span(stft.weightRing.data(), weightSnapshot.data(), L, at, stft.interval);
    stft.consume(stft.interval);
  }

  analyseInput = seekPending || advance >= 1;
  if (analyseInput) {
    lagAnalysis = seekPending || std::llabs(advance - interval) > 1;
    blockSteps += C + 1;
    if (lagAnalysis) blockSteps += C + 1;
  }
  stretchRatio = seekPending ? seekStretch : float(interval) / std::max(float(advance), 1.0f);
  seekPending = false;
  spectralSteps = vt::ts::band_step_count(C, analyseInput);
  blockSteps += spectralSteps + 1 + C;
}

void TimeStretcher::spectra_to_bands(vt::ts::Complex32 BandState::*field) {
  const size_t B = stft.bins;
  for (size_t c = 0; c < size_t(channels); ++c) {
    const vt::ts::Complex32* bins = stft.spectrum(c);
    for (size_t j = 0; j < B; ++j) bandStates[c * B + j].*field = bins[j];
  }
}

void TimeStretcher::run_block_step(uint64_t g) {
  const uint64_t C = uint64_t(channels);
  const size_t B = stft.bins;
  const size_t I = stft.interval;
  if (analyseInput && lagAnalysis) {
    if (g < C) return stft.analyse(g, I, inputSnapshot.data(), inputSnapshotPos);
    g -= C;
    if (g == 0) return spectra_to_bands(&BandState::previous);
    g -= 1;
  }
  if (analyseInput) {
    if (g < C) return stft.analyse(g, 0, inputSnapshot.data(), inputSnapshotPos);
    g -= C;
    if (g == 0) return spectra_to_bands(&BandState::current);
    g -= 1;
  }
  if (g < spectralSteps) {
    BandContext ctx{C, B, stft.fftSize, I, stretchRatio, analyseInput, bandStates.data(), bandInputs.data(), &rng,
                   bandRotation.data()};
    return vt::ts::run_band_step(ctx, g);
  }
  g -= spectralSteps;
  if (g == 0) {
    for (size_t c = 0; c < C; ++c) {
      vt::ts::Complex32* bins = stft.spectrum(c);
      for (size_t j = 0; j < B; ++j) bins[j] = bandStates[c * B + j].output;
    }
    return;
  }
  g -= 1;
  if (g < C) stft.synthesise(g);
}

// Reads n output frames from the read side (the snapshot when work is
// spread, else the live ring) and clears what it read.
void TimeStretcher::read_frames(float* out, size_t n) {
  const size_t L = stft.blockLen;
  const size_t C = size_t(channels);
  float* ring = spreadWork ? outputSnapshot.data() : stft.outputRing.data();
  float* weights = spreadWork ? weightSnapshot.data() : stft.weightRing.data();
  uint64_t& pos = spreadWork ? outputSnapshotPos : stft.outputPos;
  while (n > 0) {
    const size_t run = std::min<size_t>(n, L - pos);
    if (C == 2 && strideChannels == 2) {
      read_stereo(ring + pos, ring + L + pos, weights + pos, run, out);
    } else {
      for (size_t k = 0; k < run; ++k) {
        const float weight = weights[pos + k];
        for (size_t c = 0; c < C; ++c) {
          out[k * strideChannels + c] = ring[c * L + pos + k] / weight;
          ring[c * L + pos + k] = 0.0f;
        }
        weights[pos + k] = vt::ts::StftStage::kWeightFloor;
      }
    }
    out += run * strideChannels;
    n -= run;
    pos = (pos + run) % L;
  }
}

void TimeStretcher::process(const float* input, int32_t inputFrames, float* output, int32_t outputFrames) {
  if (inputFrames < 0) inputFrames = 0;
  const size_t stride = strideChannels;
  const int64_t history = int64_t(stft.blockLen + stft.interval);

  // The squares are never negative, so the sum only grows: once it reaches
  // the silence level the rest cannot change the verdict.
  float sum = 0.0f;
  const size_t samples = size_t(inputFrames) * stride;
  for (size_t i = 0; i < samples && !(sum >= kSilence); ++i) {
    float v = clean(input[i]);
    sum += v * v;
  }
  if (sum < kSilence) {
    if (silentFrames >= 2 * uint64_t(stft.blockLen)) {
      // Pass-through: nothing to stretch, so skip every transform.
      if (bandsLive) {
        bandsLive = false;
        wipe_bands();
      }
      for (int64_t k = 0; k < outputFrames; ++k) {
        for (size_t c = 0; c < size_t(channels); ++c) {
          output[size_t(k) * stride + c] =
              inputFrames < 1 ? 0.0f : clean(input[size_t(k % inputFrames) * stride + c]);
        }
      }
      int64_t w = std::min<int64_t>(inputFrames, history);
      feed_frames(input, inputFrames - w, w);
      return;
    }
    silentFrames += uint64_t(inputFrames);
  } else {
    bandsLive = true;
    silentFrames = 0;
  }

  // Output runs from frame k to the next block start or the call's end. The
  // steps of a block read only the block's input snapshot and write only
  // the live rings, never what is read out, so reading a run's frames after
  // running the steps due by its last frame gives what frame-by-frame
  // interleaving gave.
  int64_t consumed = 0;
  const float interval = float(stft.interval);
  for (int64_t k = 0; k < outputFrames;) {
    if (framesSinceBlock >= stft.interval) start_block(input, k, inputFrames, outputFrames, consumed);
    const uint64_t run = std::min<uint64_t>(uint64_t(outputFrames - k), stft.interval - framesSinceBlock);
    framesSinceBlock += run;
    uint64_t target = blockSteps;
    if (spreadWork) {
      float share = float(framesSinceBlock) / interval * (float(blockSteps) + kSpreadSlack);
      target = std::min<uint64_t>(uint64_t(share), blockSteps);
    }
    while (stepsDone < target) run_block_step(stepsDone++);
    read_frames(output + size_t(k) * stride, run);
    k += int64_t(run);
  }

  int64_t w = std::min<int64_t>(inputFrames - consumed, history);
  feed_frames(input, inputFrames - w, w);
  lastBlockInputPos = std::max(lastBlockInputPos - inputFrames, kLowestBlockPos);
}
