// Onset detection for the loopback capture: a frame whose magnitude on any
// channel reaches the threshold after at least the hold-off of quieter frames
// starts a new onset. State carries from packet to packet.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vt::audio {

struct OnsetDetector {
  uint64_t hold_off_frames = 1;
  uint64_t quiet_run = 1;  // starts at the hold-off, so a capture may open on an onset
  uint32_t rate = 48000;
  float threshold = 0.001f;
};

// Hold-off in frames is hold-off µs x rate / 1,000,000, at least 1.
OnsetDetector make_onset_detector(uint64_t hold_off_us, uint32_t rate, float threshold);

// Adds `frames` quiet frames (a silent packet), saturating.
void add_quiet_frames(OnsetDetector& detector, uint64_t frames);

// Examines the whole frames of one interleaved packet stamped `packet_us`
// and appends the onset times found to `onsets` (reused across packets).
void detect_onsets(OnsetDetector& detector, std::span<const float> samples, uint32_t channels, uint64_t packet_us,
                   std::vector<uint64_t>& onsets);

}  // namespace vt::audio
