// The seven C entry points over the stretcher object.
#include "timestretch/timestretch.h"

#include <cmath>
#include <cstdlib>

#include "timestretch/stretcher.h"

namespace {

constexpr uint32_t kMaxChannels = 64;
constexpr float kMaxSampleRate = 4'000'000.0f;

}  // namespace

extern "C" {

TimeStretcher* stretch_create(uint32_t channels, float sampleRate, int32_t preset, int32_t spreadWork) {
  if (channels == 0 || channels > kMaxChannels) return nullptr;
  if (!std::isfinite(sampleRate) || sampleRate <= 0.0f || sampleRate > kMaxSampleRate) return nullptr;
  const double rate = double(sampleRate);
  const double blockSeconds = preset == 1 ? 0.10 : 0.12;
  const double intervalSeconds = preset == 1 ? 0.04 : 0.03;
  const size_t blockLen = size_t(std::trunc(rate * blockSeconds));
  const size_t interval = size_t(std::trunc(rate * intervalSeconds));
  if (interval < 1) return nullptr;
  try {
    auto* s = new TimeStretcher();
    s->strideChannels = channels;
    s->configure(channels, blockLen, interval, spreadWork != 0);
    return s;
  } catch (...) {
    // Out of memory, or no random source for the seed: callers cannot run a
    // deck without its stretcher, and a half-made one must never escape.
    std::abort();
  }
}

void stretch_destroy(TimeStretcher* handle) { delete handle; }

int32_t stretch_input_latency(const TimeStretcher* handle) { return handle ? handle->input_latency() : 0; }

int32_t stretch_output_latency(const TimeStretcher* handle) { return handle ? handle->output_latency() : 0; }

void stretch_process(TimeStretcher* handle, const float* input, int32_t inputFrames, float* output,
                     int32_t outputFrames) {
  if (handle) handle->process(input, inputFrames, output, outputFrames);
}

void stretch_reset(TimeStretcher* handle) {
  if (handle) handle->reset();
}

void stretch_seek(TimeStretcher* handle, const float* input, int32_t frames, double playbackRate) {
  if (handle) handle->seek(input, frames, playbackRate);
}

}  // extern "C"
