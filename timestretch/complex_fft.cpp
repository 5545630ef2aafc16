#include "timestretch/complex_fft.h"

#include <cmath>
#include <cstring>
#include <numbers>
#include <type_traits>

#include "timestretch/wide_vectors.h"

#ifdef VT_AVX2_PATHS
#include <immintrin.h>
#endif

namespace vt::ts {
namespace {

// Twiddle angles are formed in double precision and rounded to single
// precision before their sine and cosine are taken in single precision.
void unit_root(double angle, float& re, float& im) {
  float a = static_cast<float>(angle);
  re = std::cos(a);
  im = std::sin(a);
}

// One radix-4 butterfly: inputs x0..x3 (x1..x3 times their twiddles) into
// outputs y0..y3. The inverse conjugates the twiddles and swaps y1 and y3:
// the negations that takes are exact, so each direction is spelled out with
// them in place of multiplications by -1 or 1.
template <bool kInverse>
struct Radix4 {
  static constexpr float flip(float v) { return kInverse ? -v : v; }
  inline void operator()(const float* __restrict inRe, const float* __restrict inIm, size_t in, size_t inStep,
                         float* __restrict outRe, float* __restrict outIm, size_t out, size_t outStep, float t1r,
                         float t1i, float t2r, float t2i, float t3r, float t3i) const {
    const float w1r = t1r, w1i = flip(t1i), w2r = t2r, w2i = flip(t2i), w3r = t3r, w3i = flip(t3i);
    float a0r = inRe[in], a0i = inIm[in];
    float x1r = inRe[in + inStep], x1i = inIm[in + inStep];
    float x2r = inRe[in + 2 * inStep], x2i = inIm[in + 2 * inStep];
    float x3r = inRe[in + 3 * inStep], x3i = inIm[in + 3 * inStep];
    float a1r = x1r * w1r - x1i * w1i, a1i = x1r * w1i + x1i * w1r;
    float a2r = x2r * w2r - x2i * w2i, a2i = x2r * w2i + x2i * w2r;
    float a3r = x3r * w3r - x3i * w3i, a3i = x3r * w3i + x3i * w3r;
    float s02r = a0r + a2r, s02i = a0i + a2i;
    float d02r = a0r - a2r, d02i = a0i - a2i;
    float s13r = a1r + a3r, s13i = a1i + a3i;
    float d13r = a1r - a3r, d13i = a1i - a3i;
    float mr = flip(d13i), mi = flip(-d13r);  // -i d13 (forward)
    outRe[out] = s02r + s13r;
    outIm[out] = s02i + s13i;
    outRe[out + outStep] = d02r + mr;
    outIm[out + outStep] = d02i + mi;
    outRe[out + 2 * outStep] = s02r - s13r;
    outIm[out + 2 * outStep] = s02i - s13i;
    outRe[out + 3 * outStep] = d02r - mr;
    outIm[out + 3 * outStep] = d02i - mi;
  }
};

// The butterflies of a pass are independent, so the loops below only choose
// which of them run side by side in vector lanes; each keeps its operations.
// Each is written once for both directions and built for each, inside the
// clones (always inlined, so that it takes the clone's instruction set).
#define VT_INLINE inline __attribute__((always_inline))

// Runs pass(std::bool_constant<inverse>{}).
template <typename Pass>
VT_INLINE void in_direction(bool inverse, Pass pass) {
  if (inverse) {
    pass(std::true_type{});
  } else {
    pass(std::false_type{});
  }
}

// count transforms side by side: the count butterflies of one i share their
// twiddles and sit next to each other in memory.
template <bool kInverse>
VT_INLINE void radix4_wide_pass(size_t count, size_t quarter, const float* __restrict inRe,
                                const float* __restrict inIm, float* __restrict outRe, float* __restrict outIm,
                                const float* __restrict tw) {
  const Radix4<kInverse> butterfly;
  const size_t so = count * quarter;
  for (size_t i = 0; i < quarter; ++i) {
    const float* w = tw + 6 * i;
    const float* x0r = inRe + count * 4 * i;
    const float* x0i = inIm + count * 4 * i;
    float* y0r = outRe + count * i;
    float* y0i = outIm + count * i;
#pragma GCC ivdep
    for (size_t j = 0; j < count; ++j) {
      butterfly(x0r, x0i, j, count, y0r, y0i, j, so, w[0], w[1], w[2], w[3], w[4], w[5]);
    }
  }
}

VT_WIDE_VECTORS void radix4_wide(size_t count, size_t quarter, const float* __restrict inRe,
                                 const float* __restrict inIm, float* __restrict outRe, float* __restrict outIm,
                                 const float* __restrict tw, bool inverse) {
  in_direction(inverse, [&](auto inv) __attribute__((always_inline)) {
    radix4_wide_pass<inv()>(count, quarter, inRe, inIm, outRe, outIm, tw);
  });
}

// Four transforms side by side: one 4-lane vector per i.
template <bool kInverse>
VT_INLINE void radix4_four_pass(size_t quarter, const float* __restrict inRe, const float* __restrict inIm,
                                float* __restrict outRe, float* __restrict outIm, const float* __restrict tw) {
  const Radix4<kInverse> butterfly;
  const size_t so = 4 * quarter;
  for (size_t i = 0; i < quarter; ++i) {
    const float* w = tw + 6 * i;
#pragma GCC ivdep
    for (size_t j = 0; j < 4; ++j) {
      butterfly(inRe + 16 * i, inIm + 16 * i, j, 4, outRe + 4 * i, outIm + 4 * i, j, so, w[0], w[1], w[2], w[3],
                w[4], w[5]);
    }
  }
}

VT_WIDE_VECTORS void radix4_four(size_t quarter, const float* __restrict inRe, const float* __restrict inIm,
                                 float* __restrict outRe, float* __restrict outIm, const float* __restrict tw,
                                 bool inverse) {
  in_direction(inverse, [&](auto inv) __attribute__((always_inline)) {
    radix4_four_pass<inv()>(quarter, inRe, inIm, outRe, outIm, tw);
  });
}

// The last pass, one transform: lanes run along i, the twiddles read from
// six planar arrays of quarter values.
template <bool kInverse>
VT_INLINE void radix4_last_pass(size_t first, size_t quarter, const float* __restrict inRe,
                                const float* __restrict inIm, float* __restrict outRe, float* __restrict outIm,
                                const float* __restrict tw) {
  const Radix4<kInverse> butterfly;
  const float* w1r = tw;
  const float* w1i = tw + quarter;
  const float* w2r = tw + 2 * quarter;
  const float* w2i = tw + 3 * quarter;
  const float* w3r = tw + 4 * quarter;
  const float* w3i = tw + 5 * quarter;
#pragma GCC ivdep
  for (size_t i = first; i < quarter; ++i) {
    butterfly(inRe, inIm, 4 * i, 1, outRe, outIm, i, quarter, w1r[i], w1i[i], w2r[i], w2i[i], w3r[i], w3i[i]);
  }
}

// Butterflies first .. quarter - 1.
VT_WIDE_VECTORS void radix4_last(size_t first, size_t quarter, const float* __restrict inRe,
                                 const float* __restrict inIm, float* __restrict outRe, float* __restrict outIm,
                                 const float* __restrict tw, bool inverse) {
  in_direction(inverse, [&](auto inv) __attribute__((always_inline)) {
    radix4_last_pass<inv()>(first, quarter, inRe, inIm, outRe, outIm, tw);
  });
}

#ifdef VT_AVX2_PATHS
#pragma GCC push_options
#pragma GCC target("avx2")
// Four rows of eight floats, each two butterflies' four inputs, into the
// four inputs of the eight butterflies: the halves first, so that the lanes
// come out in order, then a transpose within each half.
inline void gather_quads(const float* at, __m256 x[4]) {
  const __m256 v0 = _mm256_loadu_ps(at), v1 = _mm256_loadu_ps(at + 8);
  const __m256 v2 = _mm256_loadu_ps(at + 16), v3 = _mm256_loadu_ps(at + 24);
  const __m256 a = _mm256_permute2f128_ps(v0, v2, 0x20), b = _mm256_permute2f128_ps(v0, v2, 0x31);
  const __m256 c = _mm256_permute2f128_ps(v1, v3, 0x20), d = _mm256_permute2f128_ps(v1, v3, 0x31);
  const __m256 t0 = _mm256_unpacklo_ps(a, b), t1 = _mm256_unpackhi_ps(a, b);
  const __m256 t2 = _mm256_unpacklo_ps(c, d), t3 = _mm256_unpackhi_ps(c, d);
  x[0] = _mm256_shuffle_ps(t0, t2, 0x44);
  x[1] = _mm256_shuffle_ps(t0, t2, 0xee);
  x[2] = _mm256_shuffle_ps(t1, t3, 0x44);
  x[3] = _mm256_shuffle_ps(t1, t3, 0xee);
}

// Radix4's operations on eight butterflies side by side: inputs x (real and
// imaginary parts), twiddles w1 .. w3 as they are stored, outputs y.
template <bool kInverse>
struct Radix4x8 {
  static __m256 negated(__m256 v) { return _mm256_xor_ps(v, _mm256_set1_ps(-0.0f)); }
  static __m256 flip(__m256 v) { return kInverse ? negated(v) : v; }
  static void twiddled(__m256 xr, __m256 xi, __m256 wr, __m256 wi, __m256& ar, __m256& ai) {
    ar = _mm256_sub_ps(_mm256_mul_ps(xr, wr), _mm256_mul_ps(xi, wi));
    ai = _mm256_add_ps(_mm256_mul_ps(xr, wi), _mm256_mul_ps(xi, wr));
  }
  static void run(const __m256 xr[4], const __m256 xi[4], const __m256 w[6], __m256 yr[4], __m256 yi[4]) {
    __m256 a1r, a1i, a2r, a2i, a3r, a3i;
    twiddled(xr[1], xi[1], w[0], flip(w[1]), a1r, a1i);
    twiddled(xr[2], xi[2], w[2], flip(w[3]), a2r, a2i);
    twiddled(xr[3], xi[3], w[4], flip(w[5]), a3r, a3i);
    const __m256 s02r = _mm256_add_ps(xr[0], a2r), s02i = _mm256_add_ps(xi[0], a2i);
    const __m256 d02r = _mm256_sub_ps(xr[0], a2r), d02i = _mm256_sub_ps(xi[0], a2i);
    const __m256 s13r = _mm256_add_ps(a1r, a3r), s13i = _mm256_add_ps(a1i, a3i);
    const __m256 d13r = _mm256_sub_ps(a1r, a3r), d13i = _mm256_sub_ps(a1i, a3i);
    const __m256 mr = flip(d13i), mi = flip(negated(d13r));
    yr[0] = _mm256_add_ps(s02r, s13r), yi[0] = _mm256_add_ps(s02i, s13i);
    yr[1] = _mm256_add_ps(d02r, mr), yi[1] = _mm256_add_ps(d02i, mi);
    yr[2] = _mm256_sub_ps(s02r, s13r), yi[2] = _mm256_sub_ps(s02i, s13i);
    yr[3] = _mm256_sub_ps(d02r, mr), yi[3] = _mm256_sub_ps(d02i, mi);
  }
};

inline void store_outputs(float* re, float* im, size_t step, const __m256 yr[4], const __m256 yi[4]) {
  for (size_t s = 0; s < 4; ++s) {
    _mm256_storeu_ps(re + s * step, yr[s]);
    _mm256_storeu_ps(im + s * step, yi[s]);
  }
}

// The last pass eight butterflies at a time, the inputs of a butterfly being
// four neighbours, which the vectoriser can only pick apart lane by lane;
// returns how many butterflies it did.
template <bool kInverse>
size_t radix4_last_8(size_t quarter, const float* inRe, const float* inIm, float* outRe, float* outIm,
                     const float* tw) {
  size_t i = 0;
  for (; i + 8 <= quarter; i += 8) {
    __m256 xr[4], xi[4], yr[4], yi[4], w[6];
    gather_quads(inRe + 4 * i, xr);
    gather_quads(inIm + 4 * i, xi);
    for (size_t k = 0; k < 6; ++k) w[k] = _mm256_loadu_ps(tw + k * quarter + i);
    Radix4x8<kInverse>::run(xr, xi, w, yr, yi);
    store_outputs(outRe + i, outIm + i, quarter, yr, yi);
  }
  return i;
}

// The passes of count transforms side by side, count a multiple of 8: the
// eight butterflies of a vector share their twiddles.
template <bool kInverse>
void radix4_wide_8(size_t count, size_t quarter, const float* inRe, const float* inIm, float* outRe, float* outIm,
                   const float* tw) {
  const size_t so = count * quarter;
  for (size_t i = 0; i < quarter; ++i) {
    __m256 w[6];
    for (size_t k = 0; k < 6; ++k) w[k] = _mm256_broadcast_ss(tw + 6 * i + k);
    const float* x0r = inRe + count * 4 * i;
    const float* x0i = inIm + count * 4 * i;
    for (size_t j = 0; j < count; j += 8) {
      __m256 xr[4], xi[4], yr[4], yi[4];
      for (size_t r = 0; r < 4; ++r) {
        xr[r] = _mm256_loadu_ps(x0r + r * count + j);
        xi[r] = _mm256_loadu_ps(x0i + r * count + j);
      }
      Radix4x8<kInverse>::run(xr, xi, w, yr, yi);
      store_outputs(outRe + count * i + j, outIm + count * i + j, so, yr, yi);
    }
  }
}

// The pass of four transforms side by side: the four butterflies of i and
// those of i + 1 in one vector, each half with its own twiddles.
template <bool kInverse>
size_t radix4_four_8(size_t quarter, const float* inRe, const float* inIm, float* outRe, float* outIm,
                     const float* tw) {
  const size_t so = 4 * quarter;
  size_t i = 0;
  for (; i + 2 <= quarter; i += 2) {
    __m256 w[6], xr[4], xi[4], yr[4], yi[4];
    for (size_t k = 0; k < 6; ++k) {
      w[k] = _mm256_set_m128(_mm_set1_ps(tw[6 * (i + 1) + k]), _mm_set1_ps(tw[6 * i + k]));
    }
    for (size_t r = 0; r < 4; ++r) {
      xr[r] = _mm256_loadu2_m128(inRe + 16 * (i + 1) + 4 * r, inRe + 16 * i + 4 * r);
      xi[r] = _mm256_loadu2_m128(inIm + 16 * (i + 1) + 4 * r, inIm + 16 * i + 4 * r);
    }
    Radix4x8<kInverse>::run(xr, xi, w, yr, yi);
    store_outputs(outRe + 4 * i, outIm + 4 * i, so, yr, yi);
  }
  return i;
}
#pragma GCC pop_options
#endif

// Sample r + t odd goes to block r, place t.
VT_WIDE_VECTORS void split_odd(size_t odd, size_t pow2, const float* __restrict in, float* __restrict work) {
  if (odd == 3) {
    for (size_t t = 0; t < pow2; ++t) {
      work[t] = in[3 * t];
      work[pow2 + t] = in[3 * t + 1];
      work[2 * pow2 + t] = in[3 * t + 2];
    }
  } else {
    for (size_t t = 0; t < pow2; ++t) {
      work[t] = in[5 * t];
      work[pow2 + t] = in[5 * t + 1];
      work[2 * pow2 + t] = in[5 * t + 2];
      work[3 * pow2 + t] = in[5 * t + 3];
      work[4 * pow2 + t] = in[5 * t + 4];
    }
  }
}

VT_WIDE_VECTORS void twiddle_block(size_t n, float* __restrict re, float* __restrict im, const float* __restrict c,
                                   const float* __restrict s, float sign) {
  for (size_t k = 0; k < n; ++k) {
    float wr = c[k], wi = sign * s[k];
    float xr = re[k], xi = im[k];
    re[k] = xr * wr - xi * wi;
    im[k] = xr * wi + xi * wr;
  }
}

VT_WIDE_VECTORS void combine3_blocks(size_t n, float* __restrict r0, float* __restrict i0, float* __restrict r1,
                                     float* __restrict i1, float* __restrict r2, float* __restrict i2, bool inverse) {
  // e^(-+2 pi i / 3) = -0.5 -+ 0.8660254 i
  const float s = inverse ? -0.8660254f : 0.8660254f;
  for (size_t k = 0; k < n; ++k) {
    float tr = r1[k] + r2[k], ti = i1[k] + i2[k];
    float dr = r1[k] - r2[k], di = i1[k] - i2[k];
    float mr = r0[k] - 0.5f * tr, mi = i0[k] - 0.5f * ti;
    // -i s (b1 - b2) for the forward direction
    float qr = s * di, qi = -s * dr;
    r0[k] += tr;
    i0[k] += ti;
    r1[k] = mr + qr;
    i1[k] = mi + qi;
    r2[k] = mr - qr;
    i2[k] = mi - qi;
  }
}

struct Blocks5 {
  float* __restrict re0;
  float* __restrict re1;
  float* __restrict re2;
  float* __restrict re3;
  float* __restrict re4;
  float* __restrict im0;
  float* __restrict im1;
  float* __restrict im2;
  float* __restrict im3;
  float* __restrict im4;
};

VT_WIDE_VECTORS void combine5_blocks(size_t n, Blocks5 b, bool inverse) {
  const float c1 = 0.309017f;    // cos(2 pi / 5)
  const float c2 = -0.809017f;   // cos(4 pi / 5)
  const float sg = inverse ? -1.0f : 1.0f;
  const float s1 = sg * 0.95105654f;  // sin(2 pi / 5)
  const float s2 = sg * 0.58778524f;  // sin(4 pi / 5)
  float* __restrict re0 = b.re0;
  float* __restrict re1 = b.re1;
  float* __restrict re2 = b.re2;
  float* __restrict re3 = b.re3;
  float* __restrict re4 = b.re4;
  float* __restrict im0 = b.im0;
  float* __restrict im1 = b.im1;
  float* __restrict im2 = b.im2;
  float* __restrict im3 = b.im3;
  float* __restrict im4 = b.im4;
#pragma GCC ivdep
  for (size_t k = 0; k < n; ++k) {
    float x0r = re0[k], x0i = im0[k];
    float a1r = re1[k] + re4[k], a1i = im1[k] + im4[k];
    float b1r = re1[k] - re4[k], b1i = im1[k] - im4[k];
    float a2r = re2[k] + re3[k], a2i = im2[k] + im3[k];
    float b2r = re2[k] - re3[k], b2i = im2[k] - im3[k];
    float m1r = x0r + c1 * a1r + c2 * a2r, m1i = x0i + c1 * a1i + c2 * a2i;
    float m2r = x0r + c2 * a1r + c1 * a2r, m2i = x0i + c2 * a1i + c1 * a2i;
    // Forward: y1 = m1 - i (s1 b1 + s2 b2), y2 = m2 - i (s2 b1 - s1 b2).
    float n1r = s1 * b1r + s2 * b2r, n1i = s1 * b1i + s2 * b2i;
    float n2r = s2 * b1r - s1 * b2r, n2i = s2 * b1i - s1 * b2i;
    re0[k] = x0r + a1r + a2r;
    im0[k] = x0i + a1i + a2i;
    re1[k] = m1r + n1i;
    im1[k] = m1i - n1r;
    re4[k] = m1r - n1i;
    im4[k] = m1i + n1r;
    re2[k] = m2r + n2i;
    im2[k] = m2i - n2r;
    re3[k] = m2r - n2i;
    im3[k] = m2i + n2r;
  }
}

}  // namespace

ComplexFft::ComplexFft(size_t points) {
  pow2_ = 1;
  while (points > 1 && points % 2 == 0) {
    points /= 2;
    pow2_ *= 2;
  }
  oddFactor_ = points;

  int log2 = 0;
  for (size_t p = pow2_; p > 1; p /= 2) ++log2;
  radix2Pass_ = log2 % 2 == 1;
  radix4Passes_ = log2 / 2;

  const double twoPi = 2.0 * std::numbers::pi;
  size_t twiddles = 3 * pow2_ / 4;
  pow2TwRe_.resize(twiddles);
  pow2TwIm_.resize(twiddles);
  for (size_t k = 0; k < twiddles; ++k) {
    unit_root(-twoPi * double(k) / double(pow2_), pow2TwRe_[k], pow2TwIm_[k]);
  }
  scratchRe_.assign(pow2_, 0.0f);
  scratchIm_.assign(pow2_, 0.0f);
  // The same twiddles laid out per radix-4 pass, the three of each
  // butterfly side by side.
  for (size_t n = radix2Pass_ ? 8 : 4; n <= pow2_; n *= 4) {
    size_t stride = pow2_ / n;
    for (size_t i = 0; i < n / 4; ++i) {
      for (size_t r = 1; r <= 3; ++r) {
        passTwiddles_.push_back(pow2TwRe_[r * i * stride]);
        passTwiddles_.push_back(pow2TwIm_[r * i * stride]);
      }
    }
  }

  // The last pass (one transform of pow2 points) reads them planar.
  if (pow2_ >= 4) {
    const size_t quarter = pow2_ / 4;
    lastTwiddles_.resize(6 * quarter);
    for (size_t r = 1; r <= 3; ++r) {
      for (size_t i = 0; i < quarter; ++i) {
        lastTwiddles_[(2 * r - 2) * quarter + i] = pow2TwRe_[r * i];
        lastTwiddles_[(2 * r - 1) * quarter + i] = pow2TwIm_[r * i];
      }
    }
  }

  size_t m = size();
  if (oddFactor_ == 1) {
    steps_.push_back({StepKind::DirectPow2, 0});
    return;
  }
  workRe_.assign(m, 0.0f);
  workIm_.assign(m, 0.0f);
  crossCos_.resize((oddFactor_ - 1) * pow2_);
  crossSin_.resize((oddFactor_ - 1) * pow2_);
  for (size_t r = 1; r < oddFactor_; ++r) {
    for (size_t k = 0; k < pow2_; ++k) {
      size_t at = k + (r - 1) * pow2_;
      unit_root(-twoPi * double(k * r) / double(m), crossCos_[at], crossSin_[at]);
    }
  }
  steps_.push_back({oddFactor_ == 3 ? StepKind::SplitBy3 : StepKind::SplitBy5, 0});
  steps_.push_back({StepKind::FirstSub, 0});
  for (size_t r = 1; r < oddFactor_; ++r) steps_.push_back({StepKind::FurtherSub, r * pow2_});
  steps_.push_back({StepKind::CrossTwiddle, 0});
  steps_.push_back({oddFactor_ == 3 ? StepKind::Combine3 : StepKind::Combine5, 0});
}

void ComplexFft::transform(SplitIn in, SplitOut out, bool inverse) {
  for (size_t i = 0; i < steps_.size(); ++i) run_step(i, in, out, inverse);
}

void ComplexFft::run_step(size_t index, SplitIn in, SplitOut out, bool inverse) {
  const FftStep& step = steps_[index];
  switch (step.kind) {
    case StepKind::DirectPow2:
      pow2_transform(in, out, inverse);
      break;
    case StepKind::SplitBy3:
    case StepKind::SplitBy5:
      split_odd(oddFactor_, pow2_, in.re, workRe_.data());
      split_odd(oddFactor_, pow2_, in.im, workIm_.data());
      break;
    case StepKind::FirstSub:
    case StepKind::FurtherSub: {
      size_t o = step.offset;
      pow2_transform({workRe_.data() + o, workIm_.data() + o}, {out.re + o, out.im + o}, inverse);
      break;
    }
    case StepKind::CrossTwiddle:
      cross_twiddle(out, inverse);
      break;
    case StepKind::Combine3:
      combine3(out, inverse);
      break;
    case StepKind::Combine5:
      combine5(out, inverse);
      break;
  }
}

// Stockham autosort passes between the destination and the scratch buffer,
// arranged so that the last pass lands in the destination.
void ComplexFft::pow2_transform(SplitIn in, SplitOut out, bool inverse) {
  int passes = radix4Passes_ + (radix2Pass_ ? 1 : 0);
  if (passes == 0) {
    std::memcpy(out.re, in.re, pow2_ * sizeof(float));
    std::memcpy(out.im, in.im, pow2_ * sizeof(float));
    return;
  }
  SplitOut scratch{scratchRe_.data(), scratchIm_.data()};
  auto target = [&](int pass) { return (passes - pass) % 2 == 1 ? out : scratch; };
  int pass = 0;
  SplitIn src = in;
  size_t n = 1;
  if (radix2Pass_) {
    SplitOut dst = target(pass++);
    radix2_pass(src, dst);
    src = {dst.re, dst.im};
    n = 2;
  }
  for (int p = 0; p < radix4Passes_; ++p) {
    n *= 4;
    SplitOut dst = target(pass++);
    radix4_pass(n, src, dst, inverse);
    src = {dst.re, dst.im};
  }
}

void ComplexFft::radix2_pass(SplitIn in, SplitOut out) {
  size_t count = pow2_ / 2;
  for (size_t j = 0; j < count; ++j) {
    float ar = in.re[j], ai = in.im[j];
    float br = in.re[count + j], bi = in.im[count + j];
    out.re[j] = ar + br;
    out.im[j] = ai + bi;
    out.re[count + j] = ar - br;
    out.im[count + j] = ai - bi;
  }
}

// Builds pow2 / n transforms of n points side by side: for i < n/4 and
// j < count, inputs count (4i + r) + j times e^(-+2 pi i r i / n) are combined
// into outputs count (i + s n/4) + j.
void ComplexFft::radix4_pass(size_t n, SplitIn in, SplitOut out, bool inverse) {
  const size_t count = pow2_ / n;
  const size_t quarter = n / 4;
  const float* tw = count == 1 ? lastTwiddles_.data() : passTwiddles_.data() + passTwiddleAt(n);
  // The eight-wide forms where the processor has AVX2 and the pass has the
  // butterflies for them; the vectoriser's for the rest.
  size_t done = 0;
#ifdef VT_AVX2_PATHS
  if (kHasAvx2) {
    in_direction(inverse, [&](auto inv) {
      if (count == 1) {
        done = radix4_last_8<inv()>(quarter, in.re, in.im, out.re, out.im, tw);
      } else if (count == 4) {
        done = radix4_four_8<inv()>(quarter, in.re, in.im, out.re, out.im, tw);
      } else if (count % 8 == 0) {
        radix4_wide_8<inv()>(count, quarter, in.re, in.im, out.re, out.im, tw);
        done = quarter;
      }
    });
  }
#endif
  if (count == 1) {
    if (done < quarter) radix4_last(done, quarter, in.re, in.im, out.re, out.im, tw, inverse);
  } else if (count == 4) {
    if (done < quarter) radix4_four(quarter, in.re, in.im, out.re, out.im, tw, inverse);
  } else if (done < quarter) {
    radix4_wide(count, quarter, in.re, in.im, out.re, out.im, tw, inverse);
  }
}

void ComplexFft::cross_twiddle(SplitOut out, bool inverse) {
  const float sign = inverse ? -1.0f : 1.0f;
  for (size_t r = 1; r < oddFactor_; ++r) {
    twiddle_block(pow2_, out.re + r * pow2_, out.im + r * pow2_, crossCos_.data() + (r - 1) * pow2_,
                  crossSin_.data() + (r - 1) * pow2_, sign);
  }
}

void ComplexFft::combine3(SplitOut out, bool inverse) {
  const size_t n = pow2_;
  combine3_blocks(n, out.re, out.im, out.re + n, out.im + n, out.re + 2 * n, out.im + 2 * n, inverse);
}

void ComplexFft::combine5(SplitOut out, bool inverse) {
  const size_t n = pow2_;
  combine5_blocks(n,
                  {out.re, out.re + n, out.re + 2 * n, out.re + 3 * n, out.re + 4 * n, out.im, out.im + n,
                   out.im + 2 * n, out.im + 3 * n, out.im + 4 * n},
                  inverse);
}

}  // namespace vt::ts
