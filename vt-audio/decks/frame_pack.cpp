#include "vt-audio/decks/frame_pack.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

namespace vt::audio {
namespace {

// `to_pcm16` without a library call or a branch: scaling by 32768 is exact
// in float (an overflow to infinity is clamped the same way), clamping
// before rounding gives what rounding then clamping gives, and the
// fraction left by truncation is exact, so the half-away-from-zero step is
// decided on it alone.
inline uint32_t pcm16(float x) {
  float s = x * 32768.0f;
  s = s == s ? s : 0.0f;
  s = s < -32768.0f ? -32768.0f : s;
  s = s > 32767.0f ? 32767.0f : s;
  const auto t = static_cast<int32_t>(s);
  const float frac = s - static_cast<float>(t);
  const int32_t v = t + (frac >= 0.5f ? 1 : 0) - (frac <= -0.5f ? 1 : 0);
  return static_cast<uint16_t>(static_cast<int16_t>(v));
}

inline uint32_t pair(uint32_t l, uint32_t r) { return r << 16 | l; }

// A 32-bit sample as the float the converter makes of it.
inline float s32_float(int32_t x) { return static_cast<float>(x) * (1.0f / 2147483648.0f); }

void pack_f32(const float* __restrict l, const float* __restrict r, size_t step, uint32_t* __restrict out,
              size_t n) {
  if (step == 1) {
    for (size_t i = 0; i < n; ++i) out[i] = pair(pcm16(l[i]), pcm16(r[i]));
  } else {
    for (size_t i = 0; i < n; ++i) out[i] = pair(pcm16(l[i * step]), pcm16(r[i * step]));
  }
}

void pack_s16(const int16_t* __restrict l, const int16_t* __restrict r, size_t step, uint32_t* __restrict out,
              size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = pair(static_cast<uint16_t>(l[i * step]), static_cast<uint16_t>(r[i * step]));
}

void pack_s32(const int32_t* __restrict l, const int32_t* __restrict r, size_t step, uint32_t* __restrict out,
              size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = pair(pcm16(s32_float(l[i * step])), pcm16(s32_float(r[i * step])));
}

}  // namespace

void pack_floats(const float* samples, int channels, uint32_t* out, size_t n) {
  pack_f32(samples, channels > 1 ? samples + 1 : samples, static_cast<size_t>(channels), out, n);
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
    case AV_SAMPLE_FMT_FLTP:
      pack_f32(reinterpret_cast<const float*>(left), reinterpret_cast<const float*>(right), step, out, n);
      return true;
    case AV_SAMPLE_FMT_S16:
    case AV_SAMPLE_FMT_S16P:
      pack_s16(reinterpret_cast<const int16_t*>(left), reinterpret_cast<const int16_t*>(right), step, out, n);
      return true;
    case AV_SAMPLE_FMT_S32:
    case AV_SAMPLE_FMT_S32P:
      pack_s32(reinterpret_cast<const int32_t*>(left), reinterpret_cast<const int32_t*>(right), step, out, n);
      return true;
    default:
      return false;
  }
}

}  // namespace vt::audio
