// FFTW's planner shares global state and is not thread-safe: every plan made
// or destroyed anywhere in the program goes through this one lock. Plans are
// made when buffers are built, never on the audio thread.
#pragma once

#include <mutex>

namespace vt::audio {

inline std::mutex& fftw_plan_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace vt::audio
