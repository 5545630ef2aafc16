#include "timestretch/band_phase.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "timestretch/wide_vectors.h"

#ifdef VT_AVX2_PATHS
#include <immintrin.h>
#endif

namespace vt::ts {
namespace {

constexpr float kTiny = 1e-15f;
constexpr size_t kFrequencySteps = 8;

#ifdef VT_AVX2_PATHS
#pragma GCC push_options
#pragma GCC target("avx2")
// Eight floats by eight: rows become columns.
inline void transpose_8x8(__m256 r[8]) {
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
  const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xee);
  const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xee);
  const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xee);
  const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xee);
  r[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
  r[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
  r[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
  r[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
  r[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
  r[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
  r[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
  r[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// Eight bands of one channel, bands j .. j + 7, through prepare_bands' work
// side by side. The eight records lie one after the other, seven floats
// each: read as eight rows of eight floats (a record and the first float of
// the next; the last row, the float before and the record) and turned into
// one vector per field, and written back the same way, the eighth float of a
// row rewriting the next record's first with the value it holds. The last
// record is written in pieces of its own size: nothing past the group is
// touched, and the next group's reads never meet a store that covers them
// only in part.
void prepare_8(BandState* s, BandInput* in, const Complex32* factor, size_t j, bool rotate) {
  constexpr int kState = sizeof(BandState) / sizeof(float);
  constexpr int kInput = sizeof(BandInput) / sizeof(float);
  static_assert(kState == 7 && kInput == 3);
  float* rec = &s[j].current.re;
  __m256 r[8];
  for (int k = 0; k < 7; ++k) r[k] = _mm256_loadu_ps(rec + kState * k);
  // Floats -1 .. 6 of the last record, turned to 0 .. 6 and -1.
  r[7] = _mm256_permutevar8x32_ps(_mm256_loadu_ps(rec + kState * 7 - 1), _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 0));
  transpose_8x8(r);
  const __m256 cr = r[0], ci = r[1];
  __m256 pr = r[2], pi = r[3], orr = r[4], oi = r[5];
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256 prevEnergy =
      _mm256_i32gather_ps(&in[j].energy, _mm256_mullo_epi32(lane, _mm256_set1_epi32(kInput)), 4);
  if (rotate) {
    const __m256 f0 = _mm256_loadu_ps(&factor[j].re), f1 = _mm256_loadu_ps(&factor[j + 4].re);
    const __m256 fr = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(f0, f1, 0x88)), 0xd8));
    const __m256 fi = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(f0, f1, 0xdd)), 0xd8));
    const __m256 r0 = _mm256_sub_ps(_mm256_mul_ps(orr, fr), _mm256_mul_ps(oi, fi));
    const __m256 i0 = _mm256_add_ps(_mm256_mul_ps(orr, fi), _mm256_mul_ps(oi, fr));
    const __m256 r1 = _mm256_sub_ps(_mm256_mul_ps(pr, fr), _mm256_mul_ps(pi, fi));
    const __m256 i1 = _mm256_add_ps(_mm256_mul_ps(pr, fi), _mm256_mul_ps(pi, fr));
    orr = r0, oi = i0, pr = r1, pi = i1;
  }
  const __m256 energy = _mm256_add_ps(_mm256_mul_ps(ci, ci), _mm256_mul_ps(cr, cr));
  const __m256 npi = _mm256_xor_ps(pi, _mm256_set1_ps(-0.0f));
  const __m256 p_re = _mm256_sub_ps(_mm256_mul_ps(cr, pr), _mm256_mul_ps(ci, npi));
  const __m256 p_im = _mm256_add_ps(_mm256_mul_ps(cr, npi), _mm256_mul_ps(ci, pr));
  const __m256 a_re = _mm256_sub_ps(_mm256_mul_ps(orr, p_re), _mm256_mul_ps(oi, p_im));
  const __m256 a_im = _mm256_add_ps(_mm256_mul_ps(orr, p_im), _mm256_mul_ps(oi, p_re));
  // std::max(energy, prevEnergy) is prevEnergy > energy ? prevEnergy : energy.
  const __m256 denom = _mm256_add_ps(_mm256_max_ps(prevEnergy, energy), _mm256_set1_ps(kTiny));

  // The input records, {energy, re, im} each, as groups of four floats whose
  // fourth the next band's group overwrites.
  const __m256 ei_lo = _mm256_unpacklo_ps(energy, ci), ei_hi = _mm256_unpackhi_ps(energy, ci);
  const __m256 rr_lo = _mm256_unpacklo_ps(cr, cr), rr_hi = _mm256_unpackhi_ps(cr, cr);
  const __m256 q[4] = {_mm256_unpacklo_ps(ei_lo, rr_lo), _mm256_unpackhi_ps(ei_lo, rr_lo),
                       _mm256_unpacklo_ps(ei_hi, rr_hi), _mm256_unpackhi_ps(ei_hi, rr_hi)};
  float* inRec = &in[j].energy;
  for (int k = 0; k < 4; ++k) _mm_storeu_ps(inRec + kInput * k, _mm256_castps256_ps128(q[k]));
  for (int k = 0; k < 3; ++k) _mm_storeu_ps(inRec + kInput * (k + 4), _mm256_extractf128_ps(q[k], 1));
  const __m128 lastIn = _mm256_extractf128_ps(q[3], 1);
  _mm_storel_pi(reinterpret_cast<__m64*>(inRec + kInput * 7), lastIn);
  _mm_store_ss(inRec + kInput * 7 + 2, _mm_movehl_ps(lastIn, lastIn));

  r[2] = pr, r[3] = pi;
  r[4] = _mm256_div_ps(a_re, denom);
  r[5] = _mm256_div_ps(a_im, denom);
  r[6] = energy;
  transpose_8x8(r);
  for (int k = 0; k < 7; ++k) _mm256_storeu_ps(rec + kState * k, r[k]);
  float* last = rec + kState * 7;
  const __m128 head = _mm256_castps256_ps128(r[7]), tail = _mm256_extractf128_ps(r[7], 1);
  _mm_storeu_ps(last, head);
  _mm_storel_pi(reinterpret_cast<__m64*>(last + 4), tail);
  _mm_store_ss(last + 6, _mm_movehl_ps(tail, tail));
}
#pragma GCC pop_options
#endif

// Bands first .. last - 1 of every channel through the steps before the
// frequency steps at once: the rotation (when the input was analysed), the
// energy and the prediction along time. Each touches only its own band, so
// doing them band by band gives each value exactly what the separate sweeps
// gave it, with one pass over the band records instead of five.
void prepare_bands(const BandContext& ctx, size_t first, size_t last) {
  const size_t B = ctx.bands;
  const Complex32* factor = ctx.rotation;
  for (size_t c = 0; c < ctx.channels; ++c) {
    BandState* s = ctx.states + c * B;
    BandInput* in = ctx.inputs + c * B;
    size_t j = first;
#ifdef VT_AVX2_PATHS
    if (kHasAvx2) {
      for (; j + 8 <= last; j += 8) prepare_8(s, in, factor, j, ctx.analyseInput);
    }
#endif
    for (; j < last; ++j) {
      BandState& b = s[j];
      Complex32 out = b.output, prev = b.previous;
      if (ctx.analyseInput) {
        out = out * factor[j];
        prev = prev * factor[j];
        b.previous = prev;
      }
      const Complex32 cur = b.current;
      const float energy = cur.im * cur.im + cur.re * cur.re;
      b.energy = energy;
      const float prevEnergy = in[j].energy;
      in[j] = {energy, cur.re, cur.im};
      const Complex32 advanced = out * (cur * conj(prev));
      const float denom = std::max(energy, prevEnergy) + kTiny;
      b.output = {advanced.re / denom, advanced.im / denom};
    }
  }
}

// A prediction too small to carry a phase (or one that overflowed) falls
// back to the input value itself.
bool usable(float squared) { return squared > kTiny && std::isfinite(squared); }

// The neighbour distances of one block's frequency steps: the stretch ratio
// itself, or above a ratio of 2 a random draw between 4 - ratio and the ratio.
struct Distances {
  std::mt19937* rng;
  float f;
  float g0;
  bool random;

  float operator()() {
    if (!random) return f;
    float w = static_cast<float>((*rng)() >> 8);
    return g0 + (w * 5.9604645e-8f) * (f - g0);
  }
};

// A channel's input at a real band position, linearly interpolated; bands
// outside the range read as zero.
Complex32 interpolate(const BandState* sr, float bands, float x) {
  float fl = std::floor(x);
  Complex32 lo{}, hi{};
  if (fl >= 0.0f && fl < bands) lo = sr[static_cast<size_t>(fl)].current;
  if (fl + 1.0f >= 0.0f && fl + 1.0f < bands) hi = sr[static_cast<size_t>(fl + 1.0f)].current;
  return lo + (hi - lo) * (x - fl);
}

// A channel that is not the band's reference takes the reference's new
// phase and keeps its own offset to it.
void follow(BandState& k, float energy, Complex32 reference, Complex32 cur) {
  Complex32 t = reference * k.current * conj(cur);
  float tNorm = norm(t);
  if (!usable(tNorm)) {
    t = k.current;
    tNorm = norm(k.current) + kTiny;
  }
  k.output = t * std::sqrt(energy / tNorm);
}

// Band uj of a frequency step, any channel count: its loudest channel from
// its settled and its unsettled neighbours, then the others after it.
void predict_band(const BandContext& ctx, size_t uj, long hn, Distances& draw) {
  const size_t B = ctx.bands;
  const size_t C = ctx.channels;
  const long bands = static_cast<long>(B);
  const long j = static_cast<long>(uj);
  size_t r = 0;
  for (size_t c = 1; c < C; ++c) {
    if (ctx.inputs[c * B + uj].energy > ctx.inputs[r * B + uj].energy) r = c;
  }
  BandState* sr = ctx.states + r * B;
  const BandInput& ir = ctx.inputs[r * B + uj];
  const Complex32 cur{ir.re, ir.im};
  auto at = [&](float x) { return interpolate(sr, float(bands), x); };

  Complex32 sum{};
  if (j >= 1) {
    float d = draw();
    sum = sum + sr[uj - 1].output * cur * conj(at(float(j) - d));
    if (j >= hn) sum = sum + sr[uj - hn].output * cur * conj(at(float(j) - float(hn) * d));
  }
  if (j < bands - 1) {
    float u = draw();
    Complex32 cur1 = sr[uj + 1].current;
    sum = sum + sr[uj + 1].output * at(float(j + 1) - u) * conj(cur1);
    if (j < bands - hn) {
      Complex32 curH = sr[uj + hn].current;
      sum = sum + sr[uj + hn].output * at(float(j + hn) - float(hn) * u) * conj(curH);
    }
  }
  float sumNorm = norm(sum);
  if (!usable(sumNorm)) {
    sum = cur;
    sumNorm = norm(cur) + kTiny;
  }
  sr[uj].output = sum * std::sqrt(ir.energy / sumNorm);

  for (size_t k = 0; k < C; ++k) {
    if (k != r) follow(ctx.states[k * B + uj], ctx.inputs[k * B + uj].energy, sr[uj].output, cur);
  }
}

// Stereo, the deck's case. The bands away from both ends, which take all
// four neighbour terms, are one chain: each band's prediction starts from the
// band before, through a division and a square root, and waits for it. What
// does not wait on the band before (the reference channel, the neighbours'
// inputs, the terms of the bands above, which still hold the time step's
// output) is worked out beside the chain, and the chain itself keeps the last
// band's outputs in registers. Every value goes through the same operations
// in the same order as in predict_band, so the results are those bit for bit.
//
// At normal speed the distances are 1, so every position read is a whole
// band x, whose value low + (high - low) x 0 is band x itself unless that is
// zero (the sum could give the other zero, so such a band is read the
// general way): the chain reads the terms from the bands as it goes, a few
// loads and products that the processor runs while the chain waits. At any
// other speed the terms interpolate: they go in chunks, eight bands at a
// time where the processor has AVX2, and the next chunk's are worked out
// between the bands of the chain.
constexpr size_t kStereoChunk = 64;

struct StereoTerms {
  float curRe[kStereoChunk], curIm[kStereoChunk];  // the reference channel's input
  float a1Re[kStereoChunk], a1Im[kStereoChunk];    // conj of the neighbour d below
  float a2Re[kStereoChunk], a2Im[kStereoChunk];    // conj of the neighbour hn d below
  float x3Re[kStereoChunk], x3Im[kStereoChunk];    // the term of the band above
  float x4Re[kStereoChunk], x4Im[kStereoChunk];    // the term hn bands above
  float energy[kStereoChunk];
  int32_t right[kStereoChunk];
  float d[kStereoChunk], u[kStereoChunk];  // the draws, when random
};

struct StereoBands {
  BandState* s[2];
  const BandInput* in[2];
  float fbands;
  long hn;

  Complex32 at(const BandState* sr, float x) const { return interpolate(sr, fbands, x); }

  // The terms of band i (slot k) that do not wait on band i - 1.
  void terms_of(StereoTerms& t, size_t k, size_t i, float d, float u) const {
    const long j = static_cast<long>(i);
    const size_t h = static_cast<size_t>(hn);
    const int32_t right = in[1][i].energy > in[0][i].energy;
    const BandState* sr = s[right];
    const BandInput& ir = in[right][i];
    t.right[k] = right;
    t.curRe[k] = ir.re;
    t.curIm[k] = ir.im;
    t.energy[k] = ir.energy;
    const Complex32 a1 = conj(at(sr, float(j) - d));
    const Complex32 a2 = conj(at(sr, float(j) - float(hn) * d));
    const Complex32 x3 = sr[i + 1].output * at(sr, float(j + 1) - u) * conj(sr[i + 1].current);
    const Complex32 x4 = sr[i + h].output * at(sr, float(j + hn) - float(hn) * u) * conj(sr[i + h].current);
    t.a1Re[k] = a1.re, t.a1Im[k] = a1.im, t.a2Re[k] = a2.re, t.a2Im[k] = a2.im;
    t.x3Re[k] = x3.re, t.x3Im[k] = x3.im, t.x4Re[k] = x4.re, t.x4Im[k] = x4.im;
  }
};

#ifdef VT_AVX2_PATHS
#pragma GCC push_options
#pragma GCC target("avx2")
// Eight bands of terms_of side by side: slots k .. k + 7, bands i .. i + 7.
void terms_of_8(const StereoBands& b, StereoTerms& t, size_t k, size_t i, bool random, float f) {
  constexpr int kState = sizeof(BandState) / sizeof(float);
  constexpr int kInput = sizeof(BandInput) / sizeof(float);
  static_assert(kState * sizeof(float) == sizeof(BandState) && kInput * sizeof(float) == sizeof(BandInput));
  const float* states = &b.s[0]->current.re;
  const float* inputs = &b.in[0]->energy;
  const int32_t B = static_cast<int32_t>(b.s[1] - b.s[0]);
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i band = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int32_t>(i)), lane);
  // Inputs of both channels.
  const __m256i in0 = _mm256_mullo_epi32(band, _mm256_set1_epi32(kInput));
  const __m256i in1 = _mm256_add_epi32(in0, _mm256_set1_epi32(B * kInput));
  const __m256 e0 = _mm256_i32gather_ps(inputs, in0, 4);
  const __m256 e1 = _mm256_i32gather_ps(inputs, in1, 4);
  const __m256 rightMask = _mm256_cmp_ps(e1, e0, _CMP_GT_OQ);
  const __m256i right = _mm256_castps_si256(rightMask);
  const __m256i inSel = _mm256_blendv_epi8(in0, in1, right);
  const __m256 curRe = _mm256_i32gather_ps(inputs + 1, inSel, 4);
  const __m256 curIm = _mm256_i32gather_ps(inputs + 2, inSel, 4);
  const __m256 energy = _mm256_blendv_ps(e0, e1, rightMask);
  // Band offsets in floats of the reference channel's states.
  const __m256i chan = _mm256_and_si256(right, _mm256_set1_epi32(B));
  const __m256 zero = _mm256_setzero_ps();
  const __m256 fb = _mm256_set1_ps(b.fbands);
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 sign = _mm256_set1_ps(-0.0f);
  auto at = [&](__m256 x, __m256& re, __m256& im) {
    const __m256 fl = _mm256_floor_ps(x);
    const __m256 fl1 = _mm256_add_ps(fl, one);
    const __m256 okLo = _mm256_and_ps(_mm256_cmp_ps(fl, zero, _CMP_GE_OQ), _mm256_cmp_ps(fl, fb, _CMP_LT_OQ));
    const __m256 okHi = _mm256_and_ps(_mm256_cmp_ps(fl1, zero, _CMP_GE_OQ), _mm256_cmp_ps(fl1, fb, _CMP_LT_OQ));
    // Lanes out of range read index 0 under a cleared mask, which loads nothing.
    const __m256i idxLo = _mm256_and_si256(_mm256_cvttps_epi32(fl), _mm256_castps_si256(okLo));
    const __m256i idxHi = _mm256_and_si256(_mm256_cvttps_epi32(fl1), _mm256_castps_si256(okHi));
    const __m256i offLo = _mm256_mullo_epi32(_mm256_add_epi32(idxLo, chan), _mm256_set1_epi32(kState));
    const __m256i offHi = _mm256_mullo_epi32(_mm256_add_epi32(idxHi, chan), _mm256_set1_epi32(kState));
    const __m256 loRe = _mm256_mask_i32gather_ps(zero, states, offLo, okLo, 4);
    const __m256 loIm = _mm256_mask_i32gather_ps(zero, states + 1, offLo, okLo, 4);
    const __m256 hiRe = _mm256_mask_i32gather_ps(zero, states, offHi, okHi, 4);
    const __m256 hiIm = _mm256_mask_i32gather_ps(zero, states + 1, offHi, okHi, 4);
    const __m256 frac = _mm256_sub_ps(x, fl);
    re = _mm256_add_ps(loRe, _mm256_mul_ps(_mm256_sub_ps(hiRe, loRe), frac));
    im = _mm256_add_ps(loIm, _mm256_mul_ps(_mm256_sub_ps(hiIm, loIm), frac));
  };
  auto mul = [](__m256 ar, __m256 ai, __m256 br, __m256 bi, __m256& re, __m256& im) {
    re = _mm256_sub_ps(_mm256_mul_ps(ar, br), _mm256_mul_ps(ai, bi));
    im = _mm256_add_ps(_mm256_mul_ps(ar, bi), _mm256_mul_ps(ai, br));
  };
  const __m256i up = _mm256_set1_epi32(1);
  const __m256 d = random ? _mm256_loadu_ps(t.d + k) : _mm256_set1_ps(f);
  const __m256 u = random ? _mm256_loadu_ps(t.u + k) : _mm256_set1_ps(f);
  const __m256 hnf = _mm256_set1_ps(float(b.hn));
  const __m256 jf = _mm256_cvtepi32_ps(band);
  const __m256i h = _mm256_set1_epi32(static_cast<int32_t>(b.hn));
  __m256 re, im;
  at(_mm256_sub_ps(jf, d), re, im);
  _mm256_storeu_ps(t.a1Re + k, re);
  _mm256_storeu_ps(t.a1Im + k, _mm256_xor_ps(im, sign));
  at(_mm256_sub_ps(jf, _mm256_mul_ps(hnf, d)), re, im);
  _mm256_storeu_ps(t.a2Re + k, re);
  _mm256_storeu_ps(t.a2Im + k, _mm256_xor_ps(im, sign));
  // The terms of the band `dist` above, read at x: that band's output times
  // the neighbour at x times the conjugate of that band's input.
  auto above = [&](__m256i dist, __m256 x, float* outRe, float* outIm) {
    const __m256i off = _mm256_mullo_epi32(_mm256_add_epi32(_mm256_add_epi32(band, dist), chan),
                                           _mm256_set1_epi32(kState));
    __m256 nRe, nIm;
    at(x, nRe, nIm);
    const __m256 oRe = _mm256_i32gather_ps(states + 4, off, 4);
    const __m256 oIm = _mm256_i32gather_ps(states + 5, off, 4);
    const __m256 cRe = _mm256_i32gather_ps(states, off, 4);
    const __m256 cIm = _mm256_xor_ps(_mm256_i32gather_ps(states + 1, off, 4), sign);
    __m256 pRe, pIm, tRe, tIm;
    mul(oRe, oIm, nRe, nIm, pRe, pIm);
    mul(pRe, pIm, cRe, cIm, tRe, tIm);
    _mm256_storeu_ps(outRe + k, tRe);
    _mm256_storeu_ps(outIm + k, tIm);
  };
  above(up, _mm256_sub_ps(_mm256_cvtepi32_ps(_mm256_add_epi32(band, up)), u), t.x3Re, t.x3Im);
  above(h, _mm256_sub_ps(_mm256_cvtepi32_ps(_mm256_add_epi32(band, h)), _mm256_mul_ps(hnf, u)), t.x4Re, t.x4Im);
  _mm256_storeu_ps(t.curRe + k, curRe);
  _mm256_storeu_ps(t.curIm + k, curIm);
  _mm256_storeu_ps(t.energy + k, energy);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(t.right + k), _mm256_and_si256(right, up));
}

#pragma GCC pop_options

#endif

// The chain's state between bands: the last band's outputs, `ref` of its
// reference channel and `fol` of the other, in registers.
struct StereoChain {
  BandState* s[2];
  const BandInput* in[2];
  size_t h;
  unsigned prevRight;
  float refRe, refIm, folRe, folIm;

  // Band i from its terms that do not wait on band i - 1. Complex32's
  // operations are spelled out on floats so that no value of the chain goes
  // through memory or a general register.
  void band(size_t i, unsigned right, float cr, float ci, float energy, Complex32 a1, Complex32 a2, Complex32 x3,
            Complex32 x4) {
    BandState* const sr = s[right];
    BandState& kb = s[right ^ 1u][i];
    // The jump is decided by `right` alone, long before the chain gets here,
    // so it costs the chain nothing; a select of the two values would make
    // every band wait for the follower of the band before.
    float br, bi;
    if (right == prevRight) {
      br = refRe, bi = refIm;
    } else {
      br = folRe, bi = folIm;
    }
    const float mr = br * cr - bi * ci, mi = br * ci + bi * cr;
    const float ar = mr * a1.re - mi * a1.im, ai = mr * a1.im + mi * a1.re;
    const Complex32 b2 = sr[i - h].output * Complex32{cr, ci} * a2;
    // (0 + a) + b is a + b unless a and b are both -0 (0 + -0 is +0), so
    // where b has no zero part the chain skips the first sum.
    float sumRe, sumIm;
    if (b2.re != 0.0f && b2.im != 0.0f) {
      sumRe = ar + b2.re, sumIm = ai + b2.im;
    } else {
      sumRe = (0.0f + ar) + b2.re, sumIm = (0.0f + ai) + b2.im;
    }
    sumRe = sumRe + x3.re, sumIm = sumIm + x3.im;
    sumRe = sumRe + x4.re, sumIm = sumIm + x4.im;
    float sumNorm = sumRe * sumRe + sumIm * sumIm;
    if (!usable(sumNorm)) {
      sumRe = cr, sumIm = ci;
      sumNorm = (cr * cr + ci * ci) + kTiny;
    }
    const float scale = std::sqrt(energy / sumNorm);
    const float outRe = sumRe * scale, outIm = sumIm * scale;
    sr[i].output.re = outRe;
    sr[i].output.im = outIm;
    // follow(), the same way.
    const float kr = kb.current.re, ki = kb.current.im, nci = -ci;
    const float fr = outRe * kr - outIm * ki, fi = outRe * ki + outIm * kr;
    float tr = fr * cr - fi * nci, ti = fr * nci + fi * cr;
    float tNorm = tr * tr + ti * ti;
    if (!usable(tNorm)) {
      tr = kr, ti = ki;
      tNorm = (kr * kr + ki * ki) + kTiny;
    }
    const float followScale = std::sqrt(in[right ^ 1u][i].energy / tNorm);
    folRe = tr * followScale, folIm = ti * followScale;
    kb.output.re = folRe;
    kb.output.im = folIm;
    refRe = outRe, refIm = outIm;
    prevRight = right;
  }
};

// Band x's input where the interpolation lands on it exactly.
inline Complex32 whole_band(const BandState* sr, float bands, size_t x) {
  const Complex32 v = sr[x].current;
  if (v.re != 0.0f && v.im != 0.0f) return v;
  return interpolate(sr, bands, float(x));
}

void predict_along_frequency_stereo(const BandContext& ctx, size_t q, long hn, Distances& draw) {
  const size_t B = ctx.bands;
  const bool random = draw.random;
  const float f = draw.f;
  const StereoBands sb{{ctx.states, ctx.states + B}, {ctx.inputs, ctx.inputs + B}, float(B), hn};
  BandState* const* s = sb.s;
  const BandInput* const* in = sb.in;

  const size_t first = q * B / kFrequencySteps;
  const size_t last = (q + 1) * B / kFrequencySteps;
  const size_t h = static_cast<size_t>(hn);
  // The middle bands: 1 <= hn <= j < bands - hn.
  const size_t lo = hn >= 1 ? h : B;
  const size_t hi = hn >= 1 && B > 2 * h ? B - h : 0;
  const size_t midFirst = std::max(first, lo);
  const size_t midLast = std::min(last, hi);
  if (midFirst >= midLast) {
    for (size_t uj = first; uj < last; ++uj) predict_band(ctx, uj, hn, draw);
    return;
  }
  // The bands near either end go the plain way.
  for (size_t uj = first; uj < midFirst; ++uj) predict_band(ctx, uj, hn, draw);

  StereoChain chain{{s[0], s[1]}, {in[0], in[1]}, h, 0, s[0][midFirst - 1].output.re,
                    s[0][midFirst - 1].output.im, s[1][midFirst - 1].output.re, s[1][midFirst - 1].output.im};
  if (!random && f == 1.0f) {
    for (size_t i = midFirst; i < midLast; ++i) {
      const unsigned right = in[1][i].energy > in[0][i].energy;
      const BandState* sr = s[right];
      const BandInput& ir = in[right][i];
      const Complex32 here = whole_band(sr, sb.fbands, i);
      const Complex32 x3 = sr[i + 1].output * here * conj(sr[i + 1].current);
      const Complex32 x4 = sr[i + h].output * here * conj(sr[i + h].current);
      chain.band(i, right, ir.re, ir.im, ir.energy, conj(whole_band(sr, sb.fbands, i - 1)),
                 conj(whole_band(sr, sb.fbands, i - h)), x3, x4);
    }
  } else {
#ifdef VT_AVX2_PATHS
    const bool wide = kHasAvx2 && B <= (size_t{1} << 24) / sizeof(BandState);
#else
    const bool wide = false;
#endif
    // A chunk's draws come before its terms, as the chunks' own order has them.
    auto draw_chunk = [&](StereoTerms& t, size_t n) {
      for (size_t k = 0; random && k < n; ++k) {
        t.d[k] = draw();
        t.u[k] = draw();
      }
    };
    auto terms_group = [&](StereoTerms& t, size_t at, size_t k) {
#ifdef VT_AVX2_PATHS
      terms_of_8(sb, t, k, at + k, random, f);
#else
      (void)t, (void)at, (void)k;
#endif
    };
    auto rest_of_terms = [&](StereoTerms& t, size_t at, size_t n, size_t k) {
      for (; wide && k + 8 <= n; k += 8) terms_group(t, at, k);
      for (; k < n; ++k) sb.terms_of(t, k, at + k, random ? t.d[k] : f, random ? t.u[k] : f);
    };
    auto chunk_len = [&](size_t at) { return std::min(midLast, at + kStereoChunk) - at; };
    StereoTerms terms[2];
    size_t at = midFirst, n = chunk_len(at);
    draw_chunk(terms[0], n);
    rest_of_terms(terms[0], at, n, 0);
    for (int now = 0;; now ^= 1) {
      const StereoTerms& t = terms[now];
      StereoTerms& next = terms[now ^ 1];
      const size_t nextAt = at + n;
      const size_t nextN = nextAt < midLast ? chunk_len(nextAt) : 0;
      draw_chunk(next, nextN);
      const size_t nextGroups = wide ? nextN / 8 : 0;
      size_t group = 0;
      for (size_t k = 0; k < n; ++k) {
        if (k % 8 == 0 && group < nextGroups) terms_group(next, nextAt, 8 * group++);
        chain.band(at + k, static_cast<unsigned>(t.right[k]), t.curRe[k], t.curIm[k], t.energy[k],
                   {t.a1Re[k], t.a1Im[k]}, {t.a2Re[k], t.a2Im[k]}, {t.x3Re[k], t.x3Im[k]},
                   {t.x4Re[k], t.x4Im[k]});
      }
      if (nextN == 0) break;
      rest_of_terms(next, nextAt, nextN, 8 * group);
      at = nextAt;
      n = nextN;
    }
  }

  for (size_t uj = midLast; uj < last; ++uj) predict_band(ctx, uj, hn, draw);
}

void predict_along_frequency(const BandContext& ctx, size_t q) {
  const size_t B = ctx.bands;
  const long hn = std::lround(static_cast<float>(ctx.fftSize) / static_cast<float>(ctx.interval));
  const float f = std::max(0.5f, ctx.stretchRatio);
  Distances draw{ctx.rng, f, 4.0f - f, f > 2.0f};
  if (ctx.channels == 2) return predict_along_frequency_stereo(ctx, q, hn, draw);
  const size_t last = (q + 1) * B / kFrequencySteps;
  for (size_t uj = q * B / kFrequencySteps; uj < last; ++uj) predict_band(ctx, uj, hn, draw);
}

void store_current(const BandContext& ctx) {
  size_t total = ctx.channels * ctx.bands;
  for (size_t i = 0; i < total; ++i) ctx.states[i].previous = ctx.states[i].current;
}

}  // namespace

void build_rotation(size_t fftSize, size_t interval, size_t bands, Complex32* out) {
  const float n = static_cast<float>(fftSize);
  const float hop = static_cast<float>(interval);
  const float theta0 = (0.5f / n) * hop * 6.2831855f;
  const float delta = (1.5f / n - 0.5f / n) * hop * 6.2831855f;
  const Complex32 step{std::cos(delta), std::sin(delta)};
  Complex32 factor{std::cos(theta0), std::sin(theta0)};
  for (size_t j = 0; j < bands; ++j) {
    out[j] = factor;
    factor = factor * step;
  }
}

size_t band_step_count(size_t channels, bool analyseInput) {
  return channels + 1 + kFrequencySteps + (analyseInput ? channels + 1 : 0);
}

void run_band_step(const BandContext& ctx, size_t g) {
  const size_t C = ctx.channels;
  // The steps before the frequency steps share the bands between them.
  const size_t early = ctx.analyseInput ? 2 * C + 1 : C + 1;
  if (g < early) return prepare_bands(ctx, g * ctx.bands / early, (g + 1) * ctx.bands / early);
  g -= early;
  if (g < kFrequencySteps) return predict_along_frequency(ctx, g);
  g -= kFrequencySteps;
  if (ctx.analyseInput && g == 0) store_current(ctx);
}

}  // namespace vt::ts
