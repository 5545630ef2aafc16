/*
 * Reports the times at which sound starts again after quiet. The detector's running count of quiet
 * frames links the functions: silent packets and frames below the threshold raise it, and a loud
 * frame compares it with the hold-off, then zeroes it. Packets therefore have to be fed in capture
 * order.
 */
#include "vt-audio/measure/onset.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vt::audio {

namespace {

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

}  // namespace

OnsetDetector make_onset_detector(uint64_t hold_off_us, uint32_t rate, float threshold) {
  // The product is taken in 128 bits, since a large hold-off times the rate can pass 64; 50,000 µs
  // at 48,000 Hz gives 2,400 frames.
  const unsigned __int128 frames = (unsigned __int128)hold_off_us * rate / 1'000'000;
  const uint64_t hold = frames > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                                      : std::max<uint64_t>(uint64_t(frames), 1);
  return OnsetDetector{hold, hold, rate, threshold};
}

void add_quiet_frames(OnsetDetector& d, uint64_t frames) { d.quiet_run = saturating_add(d.quiet_run, frames); }

void detect_onsets(OnsetDetector& d, std::span<const float> samples, uint32_t channels, uint64_t packet_us,
                   std::vector<uint64_t>& onsets) {
  const size_t ch = std::max<uint32_t>(channels, 1);
  const size_t frames = samples.size() / ch;
  const uint64_t rate = std::max<uint32_t>(d.rate, 1);
  for (size_t i = 0; i < frames; ++i) {
    bool loud = false;
    for (size_t c = 0; c < ch && !loud; ++c) loud = std::fabs(samples[i * ch + c]) >= d.threshold;
    if (!loud) {
      d.quiet_run = saturating_add(d.quiet_run, 1);
      continue;
    }
    if (d.quiet_run >= d.hold_off_frames) onsets.push_back(packet_us + uint64_t(i) * 1'000'000 / rate);
    // Zeroed even when no onset was reported, so a sustained sound counts once.
    d.quiet_run = 0;
  }
}

}  // namespace vt::audio
