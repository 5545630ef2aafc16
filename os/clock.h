// Time bases. The monotonic counter stands in for the performance counter the
// engine, MIDI and deck reports stamp with; the wall clock gives ms since 1970.
#pragma once

#include <cstdint>

namespace vt::os {

// Counter ticks per second of `perf_counter()` (nanoseconds on Linux).
int64_t perf_frequency();
// CLOCK_MONOTONIC in ticks of `perf_frequency()`; never goes back.
int64_t perf_counter();
// Monotonic microseconds (perf counter scaled without overflow).
uint64_t monotonic_us();
// Milliseconds since 1970-01-01 UTC; 0 for a time before 1970.
uint64_t unix_ms();

}  // namespace vt::os
