#include "timestretch/real_transform.h"

#include <cmath>
#include <numbers>

namespace vt::ts {

size_t transform_size(size_t blockLen) {
  size_t b = ((blockLen + 1) / 2 + 1) / 2;  // ceil(L / 4)
  size_t c = 1;
  while (c < b) {
    c *= 2;
    if (c >= 16) break;
  }
  while (8 * c < b) c *= 2;
  b = (b + c - 1) / c * c;
  if (b == 7 * c) b = 8 * c;
  return 4 * b;
}

RealTransform::RealTransform(size_t n) : n_(n), m_(n / 2), fft_(n / 2) {
  const double twoPi = 2.0 * std::numbers::pi;
  preRe_.resize(m_);
  preIm_.resize(m_);
  for (size_t i = 0; i < m_; ++i) {
    float a = static_cast<float>(-twoPi * double(i) / double(n_));
    preRe_[i] = std::cos(a);
    preIm_[i] = std::sin(a);
  }
  size_t posts = m_ / 2 + 1;
  postRe_.resize(posts);
  postIm_.resize(posts);
  for (size_t i = 0; i < posts; ++i) {
    float a = static_cast<float>(-twoPi * (double(i) + 0.5) / double(n_) - std::numbers::pi / 2.0);
    postRe_[i] = std::cos(a);
    postIm_[i] = std::sin(a);
  }
  inRe_.assign(m_, 0.0f);
  inIm_.assign(m_, 0.0f);
  outRe_.assign(m_, 0.0f);
  outIm_.assign(m_, 0.0f);
}

void RealTransform::forward(const float* time, Complex32* bins) {
  for (size_t i = 0; i < m_; ++i) {
    float xr = time[2 * i], xi = time[2 * i + 1];
    inRe_[i] = xr * preRe_[i] - xi * preIm_[i];
    inIm_[i] = xr * preIm_[i] + xi * preRe_[i];
  }
  fft_.transform({inRe_.data(), inIm_.data()}, {outRe_.data(), outIm_.data()}, false);
  // Pairs (n, M-1-n) meet in the middle; the two values written twice there
  // agree, so the overlap is harmless.
  for (size_t i = 0; i <= m_ / 2 && i < m_; ++i) {
    size_t j = m_ - 1 - i;
    float wr = postRe_[i], wi = postIm_[i];
    float aRe = outRe_[i], aIm = outIm_[i];
    float bRe = outRe_[j], bIm = outIm_[j];
    float l = (aRe - bRe) / 2, m = (bIm + aIm) / 2;
    float o = wr * l - wi * m;
    float g = (bRe + aRe) / 2;
    float e = wr * m + wi * l;
    float d = (aIm - bIm) / 2;
    bins[i] = {o + g, e + d};
    bins[j] = {g - o, e - d};
  }
}

void RealTransform::inverse(const Complex32* bins, float* time) {
  for (size_t i = 0; i <= m_ / 2 && i < m_; ++i) {
    size_t j = m_ - 1 - i;
    float wr = postRe_[i], wi = postIm_[i];
    float c = bins[i].re, b = bins[i].im;
    float f = bins[j].re, g = -bins[j].im;
    float h = wr * (c - f) + wi * (b - g);
    float d = wr * (b - g) - wi * (c - f);
    outRe_[i] = c + f + h;
    outIm_[i] = b + g + d;
    outRe_[j] = c + f - h;
    outIm_[j] = d - (b + g);
  }
  fft_.transform({outRe_.data(), outIm_.data()}, {inRe_.data(), inIm_.data()}, true);
  for (size_t i = 0; i < m_; ++i) {
    // times conj(preTwiddle)
    float zr = inRe_[i], zi = inIm_[i];
    time[2 * i] = zr * preRe_[i] + zi * preIm_[i];
    time[2 * i + 1] = zi * preRe_[i] - zr * preIm_[i];
  }
}

}  // namespace vt::ts
