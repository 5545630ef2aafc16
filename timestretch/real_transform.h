// Real transform with bins at half-integer frequencies: for N real samples x,
// bin k (k < N/2) is X_k = sum_t x_t e^(-2 pi i (k + 1/2) t / N). It runs as one
// complex transform of N/2 points between a pre-twiddled pack and a
// post-process. The inverse returns N times the original samples.
#pragma once

#include <cstddef>
#include <vector>

#include "timestretch/complex32.h"
#include "timestretch/complex_fft.h"

namespace vt::ts {

// The transform size for a block length: at least blockLen, 4 c q with c a
// power of two and q one of 1, 2, 3, 4, 5, 6, 8.
size_t transform_size(size_t blockLen);

class RealTransform {
 public:
  explicit RealTransform(size_t n);  // n = transform_size(...), a multiple of 4

  size_t size() const { return n_; }
  size_t bins() const { return m_; }
  const ComplexFft& fft() const { return fft_; }

  // time: n samples; bins: n/2 values.
  void forward(const float* time, Complex32* bins);
  void inverse(const Complex32* bins, float* time);

 private:
  size_t n_;
  size_t m_;
  std::vector<float> preRe_, preIm_;    // e^(-2 pi i n / N), n < N/2
  std::vector<float> postRe_, postIm_;  // e^(i(-2 pi (n + 1/2) / N - pi/2)), n <= N/4
  ComplexFft fft_;
  // Packed forward input / inverse result, and forward result / inverse input.
  std::vector<float> inRe_, inIm_, outRe_, outIm_;
};

}  // namespace vt::ts
