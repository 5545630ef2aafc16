// The stretcher object behind the C handle. Its members are public so that
// the tests can look at the block schedule; the program only ever sees the
// opaque handle of timestretch.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "timestretch/band_phase.h"
#include "timestretch/stft_stage.h"
#include "timestretch/timestretch.h"

struct TimeStretcher {
  // Sizes everything; the only member function that allocates.
  void configure(size_t channelCount, size_t blockLen, size_t interval, bool spread);
  void reset();
  void seek(const float* input, int32_t frames, double playbackRate);
  void process(const float* input, int32_t inputFrames, float* output, int32_t outputFrames);
  int32_t input_latency() const;
  int32_t output_latency() const;

  // Fixes the random sequence (tests only; the program keeps the
  // non-deterministic seed taken at construction).
  void seed_random(uint32_t seed) { rng.seed(seed); }

  bool spreadWork = false;
  uint64_t framesSinceBlock = ~uint64_t{0};
  uint64_t blockSteps = 0;
  uint64_t stepsDone = 0;
  bool analyseInput = false;
  bool lagAnalysis = false;
  float stretchRatio = 1.0f;
  uint64_t silentFrames = 0;
  bool bandsLive = true;
  vt::ts::StftStage stft;
  uint64_t inputSnapshotPos = 0;
  uint64_t inputSnapshotFed = 0;  // stft.framesFed when the input copy was last brought up to date
  std::vector<float> inputSnapshot;
  uint64_t outputSnapshotPos = 0;
  std::vector<float> outputSnapshot;
  std::vector<float> weightSnapshot;
  std::vector<float> feedScratch;
  int32_t channels = 0;
  int32_t bands = 0;
  // Wider than the 32 bits it needs so that long runs of calls without a
  // block cannot overflow it.
  int64_t lastBlockInputPos = -1;
  bool seekPending = false;
  float seekStretch = 1.0f;
  std::vector<vt::ts::BandState> bandStates;
  std::vector<vt::ts::BandInput> bandInputs;
  std::vector<vt::ts::Complex32> bandRotation;
  std::mt19937 rng{std::random_device{}()};
  uint64_t spectralSteps = 0;
  uint32_t strideChannels = 0;

 private:
  void feed_frames(const float* input, int64_t first, int64_t count);
  void start_block(const float* input, int64_t frame, int32_t inputFrames, int32_t outputFrames,
                   int64_t& consumed);
  void run_block_step(uint64_t g);
  // Copies every channel's spectrum into one field of its bands' records.
  void spectra_to_bands(vt::ts::Complex32 vt::ts::BandState::*field);
  void read_frames(float* out, size_t n);
  void wipe_bands();
  void take_snapshots();
  void refresh_input_snapshot();
};
