#include "timestretch/real_transform.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "timestretch/wide_vectors.h"

#ifdef VT_AVX2_PATHS
#include <immintrin.h>
#endif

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

#ifdef VT_AVX2_PATHS
#pragma GCC push_options
#pragma GCC target("avx2")
// The pairs' bins straight into the interleaved list, eight pairs at a time:
// post_forward and interleave in one pass, the same operations on every
// value. The upper bins of a group run backwards, so their lanes are turned
// round before they are interleaved. Pairs first .. last - 1, last <= m / 2.
inline __m256 reversed(__m256 v) { return _mm256_permutevar8x32_ps(v, _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0)); }

inline void store_interleaved(Complex32* to, __m256 re, __m256 im) {
  const __m256 lo = _mm256_unpacklo_ps(re, im), hi = _mm256_unpackhi_ps(re, im);
  float* f = &to->re;
  _mm256_storeu_ps(f, _mm256_permute2f128_ps(lo, hi, 0x20));
  _mm256_storeu_ps(f + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
}

inline void load_interleaved(const Complex32* from, __m256& re, __m256& im) {
  const float* f = &from->re;
  const __m256 a = _mm256_loadu_ps(f), b = _mm256_loadu_ps(f + 8);
  const __m256 lo = _mm256_permute2f128_ps(a, b, 0x20), hi = _mm256_permute2f128_ps(a, b, 0x31);
  re = _mm256_shuffle_ps(lo, hi, 0x88);
  im = _mm256_shuffle_ps(lo, hi, 0xdd);
}

size_t post_forward_interleave_8(size_t m, size_t last, const float* outRe, const float* outIm, const float* postRe,
                                 const float* postIm, Complex32* bins) {
  const __m256 half = _mm256_set1_ps(0.5f);
  size_t i = 0;
  for (; i + 8 <= last; i += 8) {
    const size_t j = m - 8 - i;  // lane k is pair i + k, upper bin m - 1 - i - k = j + 7 - k
    const __m256 wr = _mm256_loadu_ps(postRe + i), wi = _mm256_loadu_ps(postIm + i);
    const __m256 aRe = _mm256_loadu_ps(outRe + i), aIm = _mm256_loadu_ps(outIm + i);
    const __m256 bRe = reversed(_mm256_loadu_ps(outRe + j));
    const __m256 bIm = reversed(_mm256_loadu_ps(outIm + j));
    const __m256 l = _mm256_mul_ps(_mm256_sub_ps(aRe, bRe), half), mm = _mm256_mul_ps(_mm256_add_ps(bIm, aIm), half);
    const __m256 o = _mm256_sub_ps(_mm256_mul_ps(wr, l), _mm256_mul_ps(wi, mm));
    const __m256 g = _mm256_mul_ps(_mm256_add_ps(bRe, aRe), half);
    const __m256 e = _mm256_add_ps(_mm256_mul_ps(wr, mm), _mm256_mul_ps(wi, l));
    const __m256 d = _mm256_mul_ps(_mm256_sub_ps(aIm, bIm), half);
    store_interleaved(bins + i, _mm256_add_ps(o, g), _mm256_add_ps(e, d));
    store_interleaved(bins + j, reversed(_mm256_sub_ps(g, o)),
                      reversed(_mm256_sub_ps(e, d)));
  }
  return i;
}

// pre_inverse from the interleaved bins, eight pairs at a time, the same way.
size_t deinterleave_pre_inverse_8(size_t m, size_t last, const Complex32* bins, const float* postRe,
                                  const float* postIm, float* outRe, float* outIm) {
  size_t i = 0;
  const __m256 sign = _mm256_set1_ps(-0.0f);
  for (; i + 8 <= last; i += 8) {
    const size_t j = m - 8 - i;
    const __m256 wr = _mm256_loadu_ps(postRe + i), wi = _mm256_loadu_ps(postIm + i);
    __m256 c, b, fj, gj;
    load_interleaved(bins + i, c, b);
    load_interleaved(bins + j, fj, gj);
    const __m256 f = reversed(fj);
    const __m256 g = _mm256_xor_ps(reversed(gj), sign);
    const __m256 cf = _mm256_sub_ps(c, f), bg = _mm256_sub_ps(b, g);
    const __m256 h = _mm256_add_ps(_mm256_mul_ps(wr, cf), _mm256_mul_ps(wi, bg));
    const __m256 d = _mm256_sub_ps(_mm256_mul_ps(wr, bg), _mm256_mul_ps(wi, cf));
    const __m256 sumCf = _mm256_add_ps(c, f), sumBg = _mm256_add_ps(b, g);
    _mm256_storeu_ps(outRe + i, _mm256_add_ps(sumCf, h));
    _mm256_storeu_ps(outIm + i, _mm256_add_ps(sumBg, d));
    _mm256_storeu_ps(outRe + j, reversed(_mm256_sub_ps(sumCf, h)));
    _mm256_storeu_ps(outIm + j, reversed(_mm256_sub_ps(d, sumBg)));
  }
  return i;
}
#pragma GCC pop_options
#endif

}  // namespace

void RealTransform::forward(const float* time, Complex32* bins) {
  pack_forward(m_, time, preRe_.data(), preIm_.data(), inRe_.data(), inIm_.data());
  fft_.transform({inRe_.data(), inIm_.data()}, {outRe_.data(), outIm_.data()}, false);
  const size_t pairs = pair_count(m_);
#ifdef VT_AVX2_PATHS
  if (kHasAvx2 && pairs > 1) {
    size_t done = post_forward_interleave_8(m_, pairs - 1, outRe_.data(), outIm_.data(), postRe_.data(),
                                            postIm_.data(), bins);
    // The pairs left, the last among them, through the planar copy.
    post_forward(m_, done, pairs - 1, outRe_.data(), outIm_.data(), postRe_.data(), postIm_.data(), inRe_.data(),
                 inIm_.data());
    post_forward(m_, pairs - 1, pairs, outRe_.data(), outIm_.data(), postRe_.data(), postIm_.data(), inRe_.data(),
                 inIm_.data());
    for (size_t i = done; i < pairs; ++i) {
      bins[i] = {inRe_[i], inIm_[i]};
      bins[m_ - 1 - i] = {inRe_[m_ - 1 - i], inIm_[m_ - 1 - i]};
    }
    return;
  }
#endif
  // The packed input is free again: it takes the planar bins.
  post_forward(m_, 0, pairs - 1, outRe_.data(), outIm_.data(), postRe_.data(), postIm_.data(), inRe_.data(),
               inIm_.data());
  post_forward(m_, pairs - 1, pairs, outRe_.data(), outIm_.data(), postRe_.data(), postIm_.data(), inRe_.data(),
               inIm_.data());
  interleave(m_, inRe_.data(), inIm_.data(), bins);
}

void RealTransform::inverse(const Complex32* bins, float* time) {
  const size_t pairs = pair_count(m_);
#ifdef VT_AVX2_PATHS
  if (kHasAvx2 && pairs > 1) {
    size_t done = deinterleave_pre_inverse_8(m_, pairs - 1, bins, postRe_.data(), postIm_.data(), outRe_.data(),
                                             outIm_.data());
    // The pairs left, the last among them, from a planar copy of their bins.
    for (size_t i = done; i < pairs; ++i) {
      inRe_[i] = bins[i].re, inIm_[i] = bins[i].im;
      inRe_[m_ - 1 - i] = bins[m_ - 1 - i].re, inIm_[m_ - 1 - i] = bins[m_ - 1 - i].im;
    }
    pre_inverse(m_, done, pairs - 1, inRe_.data(), inIm_.data(), postRe_.data(), postIm_.data(), outRe_.data(),
                outIm_.data());
    pre_inverse(m_, pairs - 1, pairs, inRe_.data(), inIm_.data(), postRe_.data(), postIm_.data(), outRe_.data(),
                outIm_.data());
    fft_.transform({outRe_.data(), outIm_.data()}, {inRe_.data(), inIm_.data()}, true);
    unpack_inverse(m_, inRe_.data(), inIm_.data(), preRe_.data(), preIm_.data(), time);
    return;
  }
#endif
  // The transform's result buffer holds the planar bins until it is written.
  deinterleave(m_, bins, inRe_.data(), inIm_.data());
  pre_inverse(m_, 0, pairs - 1, inRe_.data(), inIm_.data(), postRe_.data(), postIm_.data(), outRe_.data(),
              outIm_.data());
  pre_inverse(m_, pairs - 1, pairs, inRe_.data(), inIm_.data(), postRe_.data(), postIm_.data(), outRe_.data(),
              outIm_.data());
  fft_.transform({outRe_.data(), outIm_.data()}, {inRe_.data(), inIm_.data()}, true);
  unpack_inverse(m_, inRe_.data(), inIm_.data(), preRe_.data(), preIm_.data(), time);
}

}  // namespace vt::ts
