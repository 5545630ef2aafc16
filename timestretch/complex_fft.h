// Mixed-radix complex FFT of M = 2^k x {1, 3, 5} points on split arrays (all
// real parts in one float array, all imaginary parts in another).
//
// The transform is a list of steps so that a caller may run it piece by piece;
// every table is built by the constructor and a transform allocates nothing.
// Neither direction scales: forward then inverse returns M times the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vt::ts {

// Source and destination of a transform; they must not overlap.
struct SplitIn {
  const float* re;
  const float* im;
};
struct SplitOut {
  float* re;
  float* im;
};

class ComplexFft {
 public:
  enum class StepKind : int32_t {
    SplitBy3,
    SplitBy5,
    FirstSub,
    FurtherSub,
    CrossTwiddle,
    Combine3,
    Combine5,
    DirectPow2,
  };
  struct FftStep {
    StepKind kind;
    uint64_t offset;  // start of a sub-transform's block
  };

  // points must be 2^k times 1, 3 or 5 (k >= 0).
  explicit ComplexFft(size_t points);

  size_t size() const { return pow2_ * oddFactor_; }
  size_t pow2() const { return pow2_; }
  size_t odd_factor() const { return oddFactor_; }
  const std::vector<FftStep>& steps() const { return steps_; }

  void run_step(size_t index, SplitIn in, SplitOut out, bool inverse);
  void transform(SplitIn in, SplitOut out, bool inverse);

 private:
  void pow2_transform(SplitIn in, SplitOut out, bool inverse);
  void radix2_pass(SplitIn in, SplitOut out);
  void radix4_pass(size_t n, SplitIn in, SplitOut out, bool inverse);
  void cross_twiddle(SplitOut out, bool inverse);
  void combine3(SplitOut out, bool inverse);
  void combine5(SplitOut out, bool inverse);

  // Element k = e^(-2 pi i k / pow2), k < 3 pow2 / 4.
  std::vector<float> pow2TwRe_, pow2TwIm_;
  // pow2Tw re/im for r = 1, 2, 3 of every butterfly of every radix-4 pass.
  std::vector<float> passTwiddles_;
  // The last pass's twiddles as six planar arrays (w1 re, w1 im, .. w3 im).
  std::vector<float> lastTwiddles_;
  size_t passTwiddleAt(size_t n) const {
    size_t at = 0;
    for (size_t m = radix2Pass_ ? 8 : 4; m < n; m *= 4) at += 6 * (m / 4);
    return at;
  }
  // Ping-pong buffer of the power-of-two passes.
  std::vector<float> scratchRe_, scratchIm_;
  size_t pow2_ = 1;
  size_t oddFactor_ = 1;
  int radix4Passes_ = 0;
  bool radix2Pass_ = false;
  // The de-interleaved input of the odd plan: block r holds samples r, r + m, ...
  std::vector<float> workRe_, workIm_;
  // Element k + (r - 1) pow2 = e^(-2 pi i k r / M).
  std::vector<float> crossCos_, crossSin_;
  std::vector<FftStep> steps_;
};

}  // namespace vt::ts
