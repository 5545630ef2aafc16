// The MIDI time base: the performance counter as whole microseconds. Input
// messages are stamped with it in the driver callback and the page maps the
// stamps onto its own clock, so it must be cheap, lock-free and never go back.
#pragma once

#include <cstdint>

namespace vt::midi {

inline constexpr const char* kMidiClockDescription =
    "QueryPerformanceCounter (microseconds), stamped in the driver callback";

// Counter ticks per second, read once per process; at least 1.
int64_t qpc_frequency();

// Microseconds of the counter; 0 when the counter cannot be read.
int64_t midi_now_us();

// counter * 1,000,000 / frequency, exact in 128 bits and truncated toward
// zero; a frequency below 1 counts as 1.
int64_t micros_from_ticks(int64_t counter, int64_t frequency);

}  // namespace vt::midi
