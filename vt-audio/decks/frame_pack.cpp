#include "vt-audio/decks/frame_pack.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "timestretch/wide_vectors.h"
#ifdef VT_AVX2_PATHS
#include <immintrin.h>
#endif

namespace vt::audio {
namespace {

// `to_pcm16` without a library call or a branch: scaling by 32768 is exact
// in float (an overflow to infinity is clamped the same way), and clamping
// before rounding gives what rounding then clamping gives. Half away from
// zero is adding just under a half with the sample's sign and truncating:
// for every |s| <= 32768 the float sum reaches the next whole number exactly
// when the fraction is a half or more (checked over every float).
inline uint32_t pcm16(float x) {
  float s = x * 32768.0f;
  s = s == s ? s : 0.0f;
  s = s < -32768.0f ? -32768.0f : s;
  s = s > 32767.0f ? 32767.0f : s;
  const auto v = static_cast<int32_t>(s + std::copysign(0.49999997f, s));
  return static_cast<uint16_t>(static_cast<int16_t>(v));
}

inline uint32_t pair(uint32_t l, uint32_t r) { return r << 16 | l; }

// A 32-bit sample as the float the converter makes of it.
inline float s32_float(int32_t x) { return static_cast<float>(x) * (1.0f / 2147483648.0f); }

VT_WIDE_VECTORS void pack_f32(const float* __restrict l, const float* __restrict r, size_t step, uint32_t* __restrict out,
              size_t n) {
  if (step == 1) {
    for (size_t i = 0; i < n; ++i) out[i] = pair(pcm16(l[i]), pcm16(r[i]));
  } else {
    for (size_t i = 0; i < n; ++i) out[i] = pair(pcm16(l[i * step]), pcm16(r[i * step]));
  }
}

VT_WIDE_VECTORS void pack_s16(const int16_t* __restrict l, const int16_t* __restrict r, size_t step, uint32_t* __restrict out,
              size_t n) {
  if (step == 1) {
    for (size_t i = 0; i < n; ++i) out[i] = pair(static_cast<uint16_t>(l[i]), static_cast<uint16_t>(r[i]));
  } else {
    for (size_t i = 0; i < n; ++i) out[i] = pair(static_cast<uint16_t>(l[i * step]), static_cast<uint16_t>(r[i * step]));
  }
}

VT_WIDE_VECTORS void pack_s32(const int32_t* __restrict l, const int32_t* __restrict r, size_t step, uint32_t* __restrict out,
              size_t n) {
  if (step == 1) {
    for (size_t i = 0; i < n; ++i) out[i] = pair(pcm16(s32_float(l[i])), pcm16(s32_float(r[i])));
  } else {
    for (size_t i = 0; i < n; ++i) out[i] = pair(pcm16(s32_float(l[i * step])), pcm16(s32_float(r[i * step])));
  }
}

#ifdef VT_AVX2_PATHS
// Two planes of floats (or one plane twice) streamed straight into the store,
// eight frames at a time, so no intermediate buffer and no pass over it.
// `pcm16`'s operations in its order, giving the same low 16 bits for every
// float (checked over all of them): max(c, s) is c > s ? c : s and min(c, s)
// is c < s ? c : s, pcm16's clamps, each handing a NaN on; the NaN stays one
// through the rounding and truncates to 0x80000000, whose low half is the 0
// pcm16 gives it. The clamped values never truncate to that word.
__attribute__((target("avx2"))) inline __m256i pcm16_x8(__m256 x) {
  __m256 s = _mm256_mul_ps(x, _mm256_set1_ps(32768.0f));
  s = _mm256_max_ps(_mm256_set1_ps(-32768.0f), s);
  s = _mm256_min_ps(_mm256_set1_ps(32767.0f), s);
  const __m256 sign = _mm256_and_ps(s, _mm256_set1_ps(-0.0f));
  return _mm256_cvttps_epi32(_mm256_add_ps(s, _mm256_or_ps(sign, _mm256_set1_ps(0.49999997f))));
}

__attribute__((target("avx2"))) void stream_f32_planes_avx2(const float* l, const float* r, uint32_t* out,
                                                             size_t n) {
  size_t i = 0;
  for (; i < n && (reinterpret_cast<uintptr_t>(out + i) & 31) != 0; ++i) out[i] = pair(pcm16(l[i]), pcm16(r[i]));
  for (; i + 8 <= n; i += 8) {
    const __m256i left = pcm16_x8(_mm256_loadu_ps(l + i));
    const __m256i right = pcm16_x8(_mm256_loadu_ps(r + i));
    // Left's low half and right's low half moved up: one word a frame.
    _mm256_stream_si256(reinterpret_cast<__m256i*>(out + i),
                        _mm256_blend_epi16(left, _mm256_slli_epi32(right, 16), 0xaa));
  }
  for (; i < n; ++i) out[i] = pair(pcm16(l[i]), pcm16(r[i]));
  _mm_sfence();
}
#endif

// Frames packed at a time into a buffer that stays in the first-level cache.
constexpr size_t kChunkFrames = 512;

// Copies packed frames into the store with streaming stores. The store is
// written once and read long after: through the cache, every line would be
// read before it is written, and the decoder's own tables evicted.
// `src` is any memory holding the words in store order (the decoder's own
// interleaved 16-bit stereo block is one), read without alignment.
void stream_words(uint32_t* __restrict dst, const void* __restrict src, size_t n) {
  const auto* from = static_cast<const unsigned char*>(src);
#if defined(__SSE2__)
  size_t i = 0;
  for (; i < n && (reinterpret_cast<uintptr_t>(dst + i) & 15) != 0; ++i) std::memcpy(dst + i, from + 4 * i, 4);
  for (; i + 4 <= n; i += 4) {
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i), _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 4 * i)));
  }
  if (i < n) std::memcpy(dst + i, from + 4 * i, (n - i) * 4);
#else
  std::memcpy(dst, from, n * sizeof(uint32_t));
#endif
}

// Orders the streaming stores before the worker publishes the frames: they
// are not ordered by a release store.
void finish_streaming() {
#if defined(__SSE2__)
  _mm_sfence();
#endif
}

// Runs pack(first, count, scratch) over the n frames a chunk at a time and
// streams each chunk into out.
template <class Pack>
void pack_streamed(uint32_t* out, size_t n, Pack pack) {
  alignas(64) uint32_t scratch[kChunkFrames];
  for (size_t first = 0; first < n; first += kChunkFrames) {
    const size_t count = std::min(kChunkFrames, n - first);
    pack(first, count, scratch);
    stream_words(out + first, scratch, count);
  }
  finish_streaming();
}

}  // namespace

void pack_floats(const float* samples, int channels, uint32_t* out, size_t n) {
  const auto step = static_cast<size_t>(channels);
  const float* right = channels > 1 ? samples + 1 : samples;
  pack_streamed(out, n, [&](size_t first, size_t count, uint32_t* to) {
    pack_f32(samples + first * step, right + first * step, step, to, count);
  });
}

bool pack_decoded(const AVFrame* f, uint32_t* out, size_t n) {
  const int channels = f->ch_layout.nb_channels;
  if (channels < 1) return false;
  const bool planar = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(f->format)) != 0;
  const uint8_t* left = f->extended_data[0];
  const size_t width = static_cast<size_t>(av_get_bytes_per_sample(static_cast<AVSampleFormat>(f->format)));
  // Planar: the second plane, one sample a frame; packed: the next sample.
  const uint8_t* right = channels < 2 ? left : planar ? f->extended_data[1] : left + width;
  const size_t step = planar ? 1 : static_cast<size_t>(channels);
  switch (f->format) {
    case AV_SAMPLE_FMT_FLT:
    case AV_SAMPLE_FMT_FLTP: {
      const auto* l = reinterpret_cast<const float*>(left);
      const auto* r = reinterpret_cast<const float*>(right);
#ifdef VT_AVX2_PATHS
      if (step == 1 && kHasAvx2) {
        stream_f32_planes_avx2(l, r, out, n);
        return true;
      }
#endif
      pack_streamed(out, n, [&](size_t first, size_t count, uint32_t* to) {
        pack_f32(l + first * step, r + first * step, step, to, count);
      });
      return true;
    }
    case AV_SAMPLE_FMT_S16:
    case AV_SAMPLE_FMT_S16P: {
      // Interleaved 16-bit stereo is already the store's layout (left in
      // the low half of each little-endian word): streamed as it stands.
      if (!planar && channels == 2 && std::endian::native == std::endian::little) {
        stream_words(out, left, n);
        finish_streaming();
        return true;
      }
      const auto* l = reinterpret_cast<const int16_t*>(left);
      const auto* r = reinterpret_cast<const int16_t*>(right);
      pack_streamed(out, n, [&](size_t first, size_t count, uint32_t* to) {
        pack_s16(l + first * step, r + first * step, step, to, count);
      });
      return true;
    }
    case AV_SAMPLE_FMT_S32:
    case AV_SAMPLE_FMT_S32P: {
      const auto* l = reinterpret_cast<const int32_t*>(left);
      const auto* r = reinterpret_cast<const int32_t*>(right);
      pack_streamed(out, n, [&](size_t first, size_t count, uint32_t* to) {
        pack_s32(l + first * step, r + first * step, step, to, count);
      });
      return true;
    }
    default:
      return false;
  }
}

}  // namespace vt::audio
