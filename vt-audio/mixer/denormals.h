// Flush-to-zero and denormals-are-zero for the length of one rendered block.
// Filter and reverb states decaying after the music stops pass through
// denormal values, which the processor computes many times slower: on the
// audio thread that is a block that misses its deadline. Set around each
// block, not once per thread, so that every thread that renders (the output
// threads, a driver's callback thread, an offline render) renders alike, and
// the caller's own floating-point mode is back when the block is done.
#pragma once

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace vt::audio {

class DenormalsOffForBlock {
 public:
#if defined(__SSE__) || defined(__x86_64__)
  DenormalsOffForBlock() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | kFlushToZero | kDenormalsAreZero); }
  ~DenormalsOffForBlock() { _mm_setcsr(saved_); }

 private:
  static constexpr unsigned kFlushToZero = 0x8000, kDenormalsAreZero = 0x0040;
  unsigned saved_;
#else
  DenormalsOffForBlock() = default;
#endif
  DenormalsOffForBlock(const DenormalsOffForBlock&) = delete;
  DenormalsOffForBlock& operator=(const DenormalsOffForBlock&) = delete;
};

}  // namespace vt::audio
