#include "vt-midi/clock.h"

#include "os/clock.h"

namespace vt::midi {

int64_t micros_from_ticks(int64_t counter, int64_t frequency) {
  if (frequency < 1) frequency = 1;
  __int128 product = static_cast<__int128>(counter) * 1'000'000;
  return static_cast<int64_t>(product / static_cast<__int128>(frequency));
}

int64_t qpc_frequency() {
  // A function-local static is the one-time initialisation: concurrent first
  // callers wait for the one that runs it.
  static const int64_t frequency = [] {
    int64_t f = os::perf_frequency();
    return f < 1 ? int64_t(1) : f;
  }();
  return frequency;
}

int64_t midi_now_us() { return micros_from_ticks(os::perf_counter(), qpc_frequency()); }

}  // namespace vt::midi
