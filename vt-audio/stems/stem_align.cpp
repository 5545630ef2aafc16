/*
 * Fits a straight line from song frames to stem frames. align_stems first fills in the nominal
 * mapping, the plain rate ratio with no offset, and replaces it only once a window has given a
 * trusted lag, so the early returns still hand back that mapping. Each window's correlation runs
 * through the buffers of Transforms, and its peak may become a Candidate for fit_line, which runs
 * again after each outlier is dropped.
 */
#include "vt-audio/stems/stem_align.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>

#include "os/json_values.h"
#include "vt-audio/decks/deck.h"
#include "vt-audio/fx/fftw_plan_lock.h"

namespace vt::audio {

namespace {

// Each word packs signed 16-bit left in the low half and right in the high half: 0x40008000 gives
// -1.0 and 0.5, so -0.25 in mono. Frames outside the decoded range read as silence.
float song_mono(const TrackAudio& song, uint64_t decoded, int64_t frame) {
  if (frame < 0 || static_cast<uint64_t>(frame) >= decoded) return 0.0f;
  const uint32_t w = song.frames[static_cast<size_t>(frame)];
  const float l = static_cast<float>(static_cast<int16_t>(w & 0xffffu)) / 32768.0f;
  const float r = static_cast<float>(static_cast<int16_t>(w >> 16)) / 32768.0f;
  return (l + r) * 0.5f;
}

// Casting a double beyond the target's range is undefined, so both ends are caught first; the
// negated test also sends NaN to 0.
uint64_t saturate_u64(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

struct Candidate {
  double x, y, w;
};

struct Fit {
  double v = 0, t = 0;
};

// Weighted least squares for y = x * v + t, weighing each point by its squared correlation. The
// slope stays 0 for a single point or a weighted spread under one second of song, where a small
// lag error would pass for a large drift. The list must not be empty: the weights' sum is a
// divisor.
Fit fit_line(const std::vector<Candidate>& c, double song_rate) {
  double h = 0, sx = 0, sy = 0;
  for (const auto& p : c) {
    const double w2 = p.w * p.w;
    h += w2;
    sx += w2 * p.x;
    sy += w2 * p.y;
  }
  const double mx = sx / h, my = sy / h;
  double sxx = 0, sxy = 0;
  for (const auto& p : c) {
    const double w2 = p.w * p.w;
    sxx += w2 * (p.x - mx) * (p.x - mx);
    sxy += w2 * (p.x - mx) * (p.y - my);
  }
  Fit f;
  f.v = (c.size() == 1 || sxx / h < song_rate * song_rate) ? 0.0 : sxy / sxx;
  f.t = my - mx * f.v;
  return f;
}

// FFTW plans and buffers for one call, made and destroyed under the plan lock.
struct Transforms {
  explicit Transforms(size_t m) : m(m) {
    a = fftw_alloc_real(m);
    b = fftw_alloc_real(m);
    out = fftw_alloc_real(m);
    sa = fftw_alloc_complex(m / 2 + 1);
    sb = fftw_alloc_complex(m / 2 + 1);
    std::lock_guard lock(fftw_plan_mutex());
    fa = fftw_plan_dft_r2c_1d(static_cast<int>(m), a, sa, FFTW_ESTIMATE);
    fb = fftw_plan_dft_r2c_1d(static_cast<int>(m), b, sb, FFTW_ESTIMATE);
    inv = fftw_plan_dft_c2r_1d(static_cast<int>(m), sa, out, FFTW_ESTIMATE);
  }
  ~Transforms() {
    {
      std::lock_guard lock(fftw_plan_mutex());
      fftw_destroy_plan(fa);
      fftw_destroy_plan(fb);
      fftw_destroy_plan(inv);
    }
    fftw_free(a);
    fftw_free(b);
    fftw_free(out);
    fftw_free(sa);
    fftw_free(sb);
  }
  Transforms(const Transforms&) = delete;
  Transforms& operator=(const Transforms&) = delete;

  size_t m;
  double *a, *b, *out;
  fftw_complex *sa, *sb;
  fftw_plan fa, fb, inv;
};

}  // namespace

StemAlignment align_stems(const TrackAudio& song, const std::array<std::shared_ptr<TrackAudio>, 4>& stems,
                          const std::array<uint64_t, 4>& counts) {
  StemAlignment res;
  res.stem_rate = stems[0] ? stems[0]->rate : 0;
  res.song_rate = song.rate;
  const double r = res.song_rate ? static_cast<double>(res.stem_rate) / res.song_rate : 1.0;
  res.ratio = r;
  const double stem_rate = res.stem_rate, song_rate = res.song_rate;
  const uint64_t song_frames = song.decoded.load(std::memory_order_acquire);

  const uint64_t shortest = *std::min_element(counts.begin(), counts.end());
  const uint64_t len = std::min(song_frames, saturate_u64(std::floor(static_cast<double>(shortest) / r)));
  int64_t z = std::max<int64_t>(1, static_cast<int64_t>(std::floor(0.25 * song_rate)));
  const auto lf = static_cast<int64_t>(std::min<uint64_t>(len, uint64_t{1} << 62));
  int64_t n = 65536;
  // Takes the longest window that leaves the full lag reach z on both sides; a song too short even
  // for 8192 gives up reach instead. At 44.1 kHz, 10000 frames give z = (10000 - 8194) / 2 = 903,
  // and below 8210 frames z drops under 8 and the nominal mapping stands.
  if (lf < 2 * z + 16386) n = 8192;
  else if (lf < 2 * z + 32770) n = 16384;
  else if (lf < 2 * z + 65538) n = 32768;
  if (lf < 2 * z + n + 2) z = lf < n + 2 ? 0 : (lf - n - 2) / 2;
  if (z < 8 || lf < 2 * z + n + 2) return res;

  // Long enough that the circular correlation can't wrap round into the lags read below.
  size_t m = 1;
  while (m < static_cast<size_t>(2 * n + 2 * z)) m <<= 1;
  Transforms fft(m);
  const size_t span = static_cast<size_t>(2 * z + n);

  std::vector<Candidate> cands;
  std::vector<int64_t> starts;
  for (double f : {0.08, 0.22, 0.36, 0.50, 0.64, 0.78, 0.92}) {
    const int64_t s = z + static_cast<int64_t>(std::floor(f * static_cast<double>(lf - 2 * z - n - 1)));
    // In a short song several fractions can land on one start, which would then count twice in the
    // fit.
    if (std::find(starts.begin(), starts.end(), s) != starts.end()) continue;
    starts.push_back(s);
    std::fill(fft.a, fft.a + m, 0.0);
    std::fill(fft.b, fft.b + m, 0.0);
    double ea = 0;
    for (int64_t i = 0; i < n; ++i) {
      const double v = song_mono(song, song_frames, s + i);
      fft.a[i] = v;
      ea += v * v;
    }
    std::vector<double> p(span + 1, 0.0);
    for (size_t i = 0; i < span; ++i) {
      // Stems are read at the nominal ratio, so fft.b runs in song frames from s - z, and lag
      // index z means no shift.
      const double pos = static_cast<double>(s - z + static_cast<int64_t>(i)) * r;
      float l = 0, rr = 0;
      for (size_t k = 0; k < 4; ++k) {
        if (!stems[k]) continue;
        const auto fr = read_deck_frame(*stems[k], pos, counts[k]);
        l += fr[0];
        rr += fr[1];
      }
      const double v = static_cast<double>((l + rr) * 0.5f);
      fft.b[i] = v;
      p[i + 1] = p[i] + v * v;
    }
    // Skips near silence: a mean square under 1e-6 over n frames, an RMS of 0.001.
    const double gate = static_cast<double>(n) * 1e-6;
    if (ea < gate || p[span] < gate) continue;

    fftw_execute(fft.fa);
    fftw_execute(fft.fb);
    {
      std::vector<std::complex<double>> prod(m / 2 + 1);
      for (size_t i = 0; i <= m / 2; ++i) {
        const std::complex<double> ca(fft.sa[i][0], fft.sa[i][1]), cb(fft.sb[i][0], fft.sb[i][1]);
        prod[i] = std::conj(ca) * cb;
      }
      prod[0].imag(0.0);
      prod[m / 2].imag(0.0);
      // The inverse plan reads its spectrum from `sa`, which is free again now.
      for (size_t i = 0; i <= m / 2; ++i) {
        fft.sa[i][0] = prod[i].real();
        fft.sa[i][1] = prod[i].imag();
      }
    }
    fftw_execute(fft.inv);
    const double* c = fft.out;

    int64_t best = 0;
    double best_score = std::numeric_limits<double>::lowest();
    for (int64_t k = 0; k <= 2 * z; ++k) {
      // The prefix sums give the stems' energy under lag k in one subtraction. FFTW's inverse is
      // unscaled, hence the division by m.
      const double e = p[static_cast<size_t>(k + n)] - p[static_cast<size_t>(k)];
      const double score = e <= 0 ? 0.0 : c[k] / static_cast<double>(m) / std::sqrt(e * ea);
      if (score > best_score) {
        best_score = score;
        best = k;
      }
    }
    double delta = 0;
    const bool inner = best > 0 && best < 2 * z;
    if (inner) {
      // The vertex of a parabola through the peak and its neighbours gives the fraction of a
      // frame: 8, 10, 9 give (8 - 9) * 0.5 / -3, about 0.17.
      const double y0 = c[best - 1], y1 = c[best], y2 = c[best + 1];
      const double d = y0 - 2 * y1 + y2;
      if (std::abs(d) > 1e-12) delta = std::clamp((y0 - y2) * 0.5 / d, -0.5, 0.5);
    }
    const double y = (static_cast<double>(best) + delta - static_cast<double>(z)) * r;
    const double x = static_cast<double>(s + n / 2);
    res.windows.push_back({x / song_rate, y / stem_rate * 1000.0, best_score, false});
    // A peak at either end of the search may still be rising beyond it, so it is reported but
    // never fitted.
    if (inner && best_score >= 0.6) cands.push_back({x, y, best_score});
  }
  if (cands.empty()) return res;

  Fit fit = fit_line(cands, song_rate);
  const double limit = 0.5 * stem_rate / 1000.0;
  // Drops one point per round, since an outlier also bends the line the others are judged by.
  // Stops when the worst is within 0.5 ms or two points are left.
  while (cands.size() > 1) {
    size_t worst = 0;
    double worst_res = -1;
    for (size_t i = 0; i < cands.size(); ++i) {
      const double e = std::abs(cands[i].y - (cands[i].x * fit.v + fit.t));
      if (e >= worst_res) {
        worst_res = e;
        worst = i;
      }
    }
    if (!(worst_res > limit) || cands.size() < 3) break;
    cands.erase(cands.begin() + static_cast<std::ptrdiff_t>(worst));
    fit = fit_line(cands, song_rate);
  }
  // A drift above 500 ppm is taken as a bad fit: the median lag becomes a constant offset, the
  // upper of the middle two for an even count.
  if (std::abs(fit.v / r) > 5e-4) {
    std::vector<double> ys;
    for (const auto& cd : cands) ys.push_back(cd.y);
    std::sort(ys.begin(), ys.end());
    fit.v = 0;
    fit.t = ys[ys.size() / 2];
  }
  // At equal rates, an offset within 0.01 frame of a whole number and a negligible drift over the
  // song are snapped, so 12.004 becomes 12 and song frames land on whole stem frames.
  if (res.stem_rate == res.song_rate && std::abs(static_cast<double>(song_frames) * fit.v) < 0.01 &&
      std::abs(fit.t - std::round(fit.t)) <= 0.01) {
    fit.t = std::round(fit.t);
    fit.v = 0;
  }
  res.nominal = false;
  res.offset = fit.t;
  res.ratio = r + fit.v;
  res.offset_ms = fit.t / (stem_rate / 1000.0);
  res.drift_ppm = fit.v / r * 1e6;
  res.corr = 1.0;
  double worst = 0;
  for (const auto& cd : cands) {
    res.corr = std::min(res.corr, cd.w);
    worst = std::max(worst, std::abs(cd.y - (cd.x * fit.v + fit.t)));
  }
  res.residual_ms = worst / (stem_rate / 1000.0);
  // Centres were stored in seconds, so they are matched within one frame rather than exactly.
  for (auto& w : res.windows)
    for (const auto& cd : cands)
      if (std::abs(cd.x - w.at_sec * song_rate) < 1.0) w.used = true;
  return res;
}

}  // namespace vt::audio
