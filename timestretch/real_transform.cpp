#include "timestretch/real_transform.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "timestretch/wide_vectors.h"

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

namespace {

// The post-process and its inverse visit pairs (i, m-1-i) for i <= m/2, and
// the last pair overlaps the one before it in the middle. Pairs before the
// last write disjoint places, so they run side by side; the last runs after
// them all, so that the values it writes stay the ones that are kept.
size_t pair_count(size_t m) { return std::min(m / 2 + 1, m); }

VT_WIDE_VECTORS void pack_forward(size_t m, const float* __restrict time, const float* __restrict preRe,
                                  const float* __restrict preIm, float* __restrict inRe, float* __restrict inIm) {
  for (size_t i = 0; i < m; ++i) {
    float xr = time[2 * i], xi = time[2 * i + 1];
    inRe[i] = xr * preRe[i] - xi * preIm[i];
    inIm[i] = xr * preIm[i] + xi * preRe[i];
  }
}

// Pairs of planar arrays, walked from both ends: the vectoriser can reverse
// a plain array but not an interleaved one, so the bins go through planar
// copies (the transform's free buffers) on either side.
VT_WIDE_VECTORS void post_forward(size_t m, size_t first, size_t last, const float* __restrict outRe,
                                  const float* __restrict outIm, const float* __restrict postRe,
                                  const float* __restrict postIm, float* __restrict binRe, float* __restrict binIm) {
#pragma GCC ivdep
  for (size_t i = first; i < last; ++i) {
    size_t j = m - 1 - i;
    float wr = postRe[i], wi = postIm[i];
    float aRe = outRe[i], aIm = outIm[i];
    float bRe = outRe[j], bIm = outIm[j];
    float l = (aRe - bRe) / 2, mm = (bIm + aIm) / 2;
    float o = wr * l - wi * mm;
    float g = (bRe + aRe) / 2;
    float e = wr * mm + wi * l;
    float d = (aIm - bIm) / 2;
    binRe[i] = o + g;
    binIm[i] = e + d;
    binRe[j] = g - o;
    binIm[j] = e - d;
  }
}

VT_WIDE_VECTORS void interleave(size_t m, const float* __restrict re, const float* __restrict im,
                                Complex32* __restrict bins) {
  for (size_t k = 0; k < m; ++k) {
    bins[k].re = re[k];
    bins[k].im = im[k];
  }
}

VT_WIDE_VECTORS void deinterleave(size_t m, const Complex32* __restrict bins, float* __restrict re,
                                  float* __restrict im) {
  for (size_t k = 0; k < m; ++k) {
    re[k] = bins[k].re;
    im[k] = bins[k].im;
  }
}

VT_WIDE_VECTORS void pre_inverse(size_t m, size_t first, size_t last, const float* __restrict binRe,
                                 const float* __restrict binIm, const float* __restrict postRe,
                                 const float* __restrict postIm, float* __restrict outRe, float* __restrict outIm) {
#pragma GCC ivdep
  for (size_t i = first; i < last; ++i) {
    size_t j = m - 1 - i;
    float wr = postRe[i], wi = postIm[i];
    float c = binRe[i], b = binIm[i];
    float f = binRe[j], g = -binIm[j];
    float h = wr * (c - f) + wi * (b - g);
    float d = wr * (b - g) - wi * (c - f);
    outRe[i] = c + f + h;
    outIm[i] = b + g + d;
    outRe[j] = c + f - h;
    outIm[j] = d - (b + g);
  }
}

VT_WIDE_VECTORS void unpack_inverse(size_t m, const float* __restrict inRe, const float* __restrict inIm,
                                    const float* __restrict preRe, const float* __restrict preIm,
                                    float* __restrict time) {
  for (size_t i = 0; i < m; ++i) {
    // times conj(preTwiddle)
    float zr = inRe[i], zi = inIm[i];
    time[2 * i] = zr * preRe[i] + zi * preIm[i];
    time[2 * i + 1] = zi * preRe[i] - zr * preIm[i];
  }
}

}  // namespace

void RealTransform::forward(const float* time, Complex32* bins) {
  pack_forward(m_, time, preRe_.data(), preIm_.data(), inRe_.data(), inIm_.data());
  fft_.transform({inRe_.data(), inIm_.data()}, {outRe_.data(), outIm_.data()}, false);
  // The packed input is free again: it takes the planar bins.
  const size_t pairs = pair_count(m_);
  post_forward(m_, 0, pairs - 1, outRe_.data(), outIm_.data(), postRe_.data(), postIm_.data(), inRe_.data(),
               inIm_.data());
  post_forward(m_, pairs - 1, pairs, outRe_.data(), outIm_.data(), postRe_.data(), postIm_.data(), inRe_.data(),
               inIm_.data());
  interleave(m_, inRe_.data(), inIm_.data(), bins);
}

void RealTransform::inverse(const Complex32* bins, float* time) {
  // The transform's result buffer holds the planar bins until it is written.
  deinterleave(m_, bins, inRe_.data(), inIm_.data());
  const size_t pairs = pair_count(m_);
  pre_inverse(m_, 0, pairs - 1, inRe_.data(), inIm_.data(), postRe_.data(), postIm_.data(), outRe_.data(),
              outIm_.data());
  pre_inverse(m_, pairs - 1, pairs, inRe_.data(), inIm_.data(), postRe_.data(), postIm_.data(), outRe_.data(),
              outIm_.data());
  fft_.transform({outRe_.data(), outIm_.data()}, {inRe_.data(), inIm_.data()}, true);
  unpack_inverse(m_, inRe_.data(), inIm_.data(), preRe_.data(), preIm_.data(), time);
}

}  // namespace vt::ts
