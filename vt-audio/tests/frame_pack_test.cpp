// Packing decoded blocks straight into the deck's store gives exactly what
// converting them to float and rounding each sample gives, for every sample
// format packed straight, packed and planar, mono, stereo and more channels.
#include "vt-audio/decks/frame_pack.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "vt-audio/decks/deck_decode.h"
#include "vt-audio/media/media_input.h"

namespace vt::audio {
namespace {

// The values that decide a rounding or a clamp, then random ones.
template <class T>
std::vector<T> edge_values(std::mt19937& rng, size_t n) {
  std::vector<T> v;
  if constexpr (std::is_floating_point_v<T>) {
    const float half = 0.5f / 32768;
    v = {0.0f, -0.0f, 1.0f, -1.0f, 2.0f, -2.0f, half, -half, std::nextafter(half, 0.0f),
         std::nextafter(-half, 0.0f), std::nextafter(half, 1.0f), 1.5f / 32768, 2.5f / 32768, -2.5f / 32768,
         32767.5f / 32768, std::nextafter(32767.5f / 32768, 0.0f), -32768.5f / 32768, 0.49999997f / 32768,
         std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
         std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
         std::numeric_limits<float>::max(), std::numeric_limits<float>::denorm_min(), 1e30f, -1e30f};
    std::uniform_real_distribution<float> d(-1.2f, 1.2f);
    while (v.size() < n) v.push_back(rng() % 4 ? d(rng) : std::round(d(rng) * 65536) / 65536);
  } else {
    v = {0, 1, -1, std::numeric_limits<T>::max(), std::numeric_limits<T>::min(), T(32767), T(-32768)};
    if constexpr (sizeof(T) == 4) {
      // Halfway between two 16-bit steps, and either side of it.
      for (int32_t x : {32768, -32768, 32767, 32769, 98304, -98304, 0x7fff8000, -0x7fff8000, 0x7fff7fff}) {
        v.push_back(x);
      }
    }
    std::uniform_int_distribution<int64_t> d(std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    while (v.size() < n) v.push_back(static_cast<T>(d(rng)));
  }
  v.resize(n);
  return v;
}

struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using Frame = std::unique_ptr<AVFrame, FrameDeleter>;

template <class T>
Frame make_frame(AVSampleFormat format, int channels, int samples, std::mt19937& rng) {
  Frame f(av_frame_alloc());
  f->format = format;
  f->nb_samples = samples;
  f->sample_rate = 44100;
  av_channel_layout_default(&f->ch_layout, channels);
  EXPECT_EQ(av_frame_get_buffer(f.get(), 0), 0);
  const bool planar = av_sample_fmt_is_planar(format);
  for (int plane = 0; plane < (planar ? channels : 1); ++plane) {
    const auto v = edge_values<T>(rng, static_cast<size_t>(samples) * (planar ? 1 : channels));
    std::memcpy(f->extended_data[plane], v.data(), v.size() * sizeof(T));
  }
  return f;
}

TEST(FramePack, EverySampleFormatPacksAsTheFloatPathRoundsIt) {
  std::mt19937 rng(36);
  struct Case {
    AVSampleFormat format;
    Frame (*make)(AVSampleFormat, int, int, std::mt19937&);
  };
  const Case cases[] = {{AV_SAMPLE_FMT_FLTP, make_frame<float>}, {AV_SAMPLE_FMT_FLT, make_frame<float>},
                        {AV_SAMPLE_FMT_S16P, make_frame<int16_t>}, {AV_SAMPLE_FMT_S16, make_frame<int16_t>},
                        {AV_SAMPLE_FMT_S32P, make_frame<int32_t>}, {AV_SAMPLE_FMT_S32, make_frame<int32_t>}};
  for (const Case& c : cases) {
    for (int channels : {1, 2, 6}) {
      // An odd length leaves a tail after the vectorised part.
      const Frame f = c.make(c.format, channels, 1153, rng);
      SCOPED_TRACE(std::string(av_get_sample_fmt_name(c.format)) + " x" + std::to_string(channels));
      FloatConverter converter;
      auto floats = converter.convert(f.get());
      ASSERT_TRUE(floats) << floats.error_text();
      std::vector<uint32_t> want(static_cast<size_t>(f->nb_samples));
      for (size_t i = 0; i < want.size(); ++i) {
        const float* x = floats->data() + i * static_cast<size_t>(channels);
        const auto l = static_cast<uint16_t>(to_pcm16(x[0]));
        const auto r = static_cast<uint16_t>(to_pcm16(channels > 1 ? x[1] : x[0]));
        want[i] = static_cast<uint32_t>(r) << 16 | l;
      }
      // The store's word at every position within a 32-byte line, so that
      // the edge values at the start fall both in the whole vectors and in
      // the single frames before the first aligned one.
      for (size_t offset = 0; offset < 8; ++offset) {
        SCOPED_TRACE("store offset " + std::to_string(offset));
        std::vector<uint32_t> space(want.size() + 18, 0xdeadbeef);
        const auto misalign = reinterpret_cast<uintptr_t>(space.data() + 1) % 32 / sizeof(uint32_t);
        uint32_t* at = space.data() + 1 + (8 - misalign) % 8 + offset;
        ASSERT_TRUE(pack_decoded(f.get(), at, want.size()));
        EXPECT_EQ(at[-1], 0xdeadbeef) << "nothing before the frames";
        EXPECT_EQ(at[want.size()], 0xdeadbeef) << "nothing past the frames asked for";
        for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(at[i], want[i]) << "frame " << i;
      }

      std::vector<uint32_t> via_floats(want.size());
      pack_floats(floats->data(), channels, via_floats.data(), via_floats.size());
      EXPECT_EQ(via_floats, want);
    }
  }
  // Any other format is left to the float path.
  const Frame dbl = make_frame<int64_t>(AV_SAMPLE_FMT_DBL, 2, 16, rng);
  uint32_t untouched = 7;
  EXPECT_FALSE(pack_decoded(dbl.get(), &untouched, 1));
  EXPECT_EQ(untouched, 7u);
}

}  // namespace
}  // namespace vt::audio
