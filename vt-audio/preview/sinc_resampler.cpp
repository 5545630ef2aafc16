#include "vt-audio/preview/sinc_resampler.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vt::audio {

namespace {

// Blackman-Harris over [0, 1], squared for a deeper stop band.
double blackman_harris_squared(double u) {
  const double t = 2.0 * std::numbers::pi * u;
  const double w = 0.35875 - 0.48829 * std::cos(t) + 0.14128 * std::cos(2 * t) - 0.01168 * std::cos(3 * t);
  return w * w;
}

}  // namespace

vt::Result<SincResampler> SincResampler::create(double ratio, SincResamplerParams params) {
  if (!(ratio > 0.0) || !std::isfinite(ratio)) return vt::Error{"The resampling ratio must be positive."};
  if (params.channels == 0 || params.chunk_frames == 0 || params.sinc_len < 2 || params.sinc_len % 2 != 0 ||
      params.oversampling == 0)
    return vt::Error{"The resampler settings are invalid."};
  SincResampler r;
  r.p_ = params;
  r.ratio_ = ratio;
  const double fc = params.cutoff * std::min(1.0, ratio);
  const size_t n = params.sinc_len * params.oversampling;
  // One spare point past the end so interpolation never reads out of bounds.
  r.table_.resize(n + 2, 0.0f);
  const double half = static_cast<double>(params.sinc_len) / 2.0;
  for (size_t i = 0; i <= n; ++i) {
    const double x = static_cast<double>(i) / static_cast<double>(params.oversampling) - half;
    const double px = std::numbers::pi * fc * x;
    const double s = x == 0.0 ? 1.0 : std::sin(px) / px;
    r.table_[i] = static_cast<float>(fc * s * blackman_harris_squared((x + half) / static_cast<double>(params.sinc_len)));
  }
  r.history_.assign(params.channels, {});
  // Half a kernel of leading silence: the real input starts at virtual frame
  // sinc_len / 2, so the first outputs see the filter ramp in.
  for (auto& h : r.history_) h.assign(params.sinc_len / 2, 0.0f);
  r.received_ = params.sinc_len / 2;
  r.delay_ = r.output_delay();
  return r;
}

uint64_t SincResampler::output_delay() const {
  return static_cast<uint64_t>(std::floor(static_cast<double>(p_.sinc_len) * ratio_ / 2.0));
}

double SincResampler::kernel(double x) const {
  const double pos = (x + static_cast<double>(p_.sinc_len) / 2.0) * static_cast<double>(p_.oversampling);
  if (pos < 0.0) return 0.0;
  const auto i = static_cast<size_t>(pos);
  if (i >= table_.size() - 1) return 0.0;
  const double f = pos - static_cast<double>(i);
  return table_[i] + f * (table_[i + 1] - table_[i]);
}

vt::Result<size_t> SincResampler::process(const float* const* in, size_t frames,
                                          std::vector<std::vector<float>>& out) {
  if (frames > p_.chunk_frames) return vt::Error{"More input than one chunk was given to the resampler."};
  if (out.size() < p_.channels) out.resize(p_.channels);
  for (size_t c = 0; c < p_.channels; ++c) {
    auto& h = history_[c];
    if (frames) h.insert(h.end(), in[c], in[c] + frames);
    h.resize(h.size() + (p_.chunk_frames - frames), 0.0f);
  }
  received_ += p_.chunk_frames;

  const auto half = static_cast<int64_t>(p_.sinc_len / 2);
  size_t made = 0;
  for (;;) {
    // Shifted by the whole-frame delay the caller skips, so output frame
    // output_delay() lines up exactly with input frame 0.
    const double centre = (static_cast<double>(next_out_) - static_cast<double>(delay_)) / ratio_ +
                          static_cast<double>(p_.sinc_len / 2);
    const auto i0 = static_cast<int64_t>(std::floor(centre));
    // Taps i0 - half + 1 .. i0 + half must all have arrived.
    if (i0 + half >= static_cast<int64_t>(received_)) break;
    const int64_t first = i0 - half + 1;
    const double frac = centre - static_cast<double>(i0);
    for (size_t c = 0; c < p_.channels; ++c) {
      const auto& h = history_[c];
      double acc = 0.0;
      for (int64_t j = first; j <= i0 + half; ++j) {
        if (j < static_cast<int64_t>(base_)) continue;
        acc += static_cast<double>(h[static_cast<size_t>(j - static_cast<int64_t>(base_))]) *
               kernel(static_cast<double>(j - i0) - frac);
      }
      out[c].push_back(static_cast<float>(acc));
    }
    ++next_out_;
    ++made;
  }

  // Keep only what the next output still reaches back to.
  const auto keep_from =
      std::max<int64_t>(0, static_cast<int64_t>(std::floor((static_cast<double>(next_out_) - static_cast<double>(delay_)) /
                                                                ratio_)) + 1);
  if (static_cast<uint64_t>(keep_from) > base_) {
    const auto drop = static_cast<size_t>(static_cast<uint64_t>(keep_from) - base_);
    for (auto& h : history_) h.erase(h.begin(), h.begin() + static_cast<std::ptrdiff_t>(std::min(drop, h.size())));
    base_ = static_cast<uint64_t>(keep_from);
  }
  return made;
}

}  // namespace vt::audio
