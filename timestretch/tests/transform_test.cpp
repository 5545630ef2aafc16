// The transform and the window, checked against FFTW in double precision.
#include <fftw3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

#include "timestretch/complex_fft.h"
#include "timestretch/real_transform.h"
#include "timestretch/window.h"

namespace vt::ts {
namespace {

using cd = std::complex<double>;

// FFTW scales neither direction, so a forward and a backward pass together multiply by n. The
// casts rest on std::complex<double> having the layout of two doubles. The const_cast is harmless
// because FFTW_ESTIMATE plans without writing to the arrays and a one-dimensional out-of-place
// complex transform leaves its input as it was.
std::vector<cd> fftw_dft(const std::vector<cd>& in, int sign) {
  int n = int(in.size());
  std::vector<cd> out(in.size());
  auto* src = reinterpret_cast<fftw_complex*>(const_cast<cd*>(in.data()));
  auto* dst = reinterpret_cast<fftw_complex*>(out.data());
  fftw_plan plan = fftw_plan_dft_1d(n, src, dst, sign, FFTW_ESTIMATE);
  fftw_execute(plan);
  fftw_destroy_plan(plan);
  return out;
}

// The half-bin real transform: X_k = sum_t x_t e^(-2 pi i (k + 1/2) t / N).
std::vector<cd> half_bin_oracle(const std::vector<float>& x) {
  size_t n = x.size();
  std::vector<cd> shifted(n);
  // Turning sample t by e^(-pi i t / N) moves the half bin out of the exponent, so that a plain
  // DFT of the turned samples gives X_k.
  for (size_t t = 0; t < n; ++t) shifted[t] = double(x[t]) * std::polar(1.0, -std::numbers::pi * double(t) / double(n));
  std::vector<cd> full = fftw_dft(shifted, FFTW_FORWARD);
  // For real input X_(N-1-k) is the conjugate of X_k, so the upper half adds nothing and is
  // dropped.
  full.resize(n / 2);
  return full;
}

std::vector<float> noise(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = dist(gen);
  return v;
}

double max_abs(const std::vector<cd>& v) {
  double m = 0;
  for (auto& x : v) m = std::max(m, std::abs(x));
  return m;
}

// The expected plan for one block length: pow2 times odd is half of fftSize, as in 6144 / 2 = 3072
// = 1024 * 3.
struct SizeCase {
  size_t blockLen, fftSize, pow2, odd, steps;
};

TEST(TransformSize, FollowsBlockLengthAndPlansItsSteps) {
  const SizeCase cases[] = {
      {5760, 6144, 1024, 3, 6},   {5292, 6144, 1024, 3, 6},    {4800, 5120, 512, 5, 8},
      {3840, 4096, 2048, 1, 1},   {10584, 12288, 2048, 3, 6},  {11520, 12288, 2048, 3, 6},
      {23040, 24576, 4096, 3, 6}, {1, 4, 2, 1, 1},              {4, 4, 2, 1, 1},
      {60, 64, 32, 1, 1},         {100, 128, 64, 1, 1},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.blockLen);
    size_t n = transform_size(c.blockLen);
    EXPECT_EQ(n, c.fftSize);
    EXPECT_GE(n, c.blockLen);
    // The real transform of n samples runs on a complex one of half the size, hence n / 2 here.
    ComplexFft fft(n / 2);
    EXPECT_EQ(fft.pow2(), c.pow2);
    EXPECT_EQ(fft.odd_factor(), c.odd);
    EXPECT_EQ(fft.steps().size(), c.steps);
  }
  // Never a factor of 7: 7 c becomes 8 c.
  for (size_t L = 1; L < 40000; L += 7) {
    // Dividing out the twos leaves the odd factor: 6144 / 2 = 3072 ends at 3, and 5120 / 2 = 2560
    // ends at 5.
    size_t m = transform_size(L) / 2;
    while (m % 2 == 0) m /= 2;
    ASSERT_TRUE(m == 1 || m == 3 || m == 5) << L;
    ASSERT_GE(transform_size(L), L);
  }
}

TEST(ComplexFft, MatchesOracleInBothDirections) {
  // The sizes cover the three odd factors: plain powers of two, 96 and 3072 with a 3, 160 and 2560
  // with a 5.
  for (size_t m : {2u, 4u, 8u, 16u, 32u, 96u, 160u, 512u, 1024u, 2048u, 2560u, 3072u}) {
    SCOPED_TRACE(m);
    ComplexFft fft(m);
    std::vector<float> re = noise(m, 1), im = noise(m, 2);
    std::vector<cd> ref(m);
    for (size_t i = 0; i < m; ++i) ref[i] = {re[i], im[i]};
    for (bool inverse : {false, true}) {
      std::vector<float> outRe(m), outIm(m);
      fft.transform({re.data(), im.data()}, {outRe.data(), outIm.data()}, inverse);
      // FFTW_BACKWARD is unscaled, so the inverse must be too: a factor of 1 / m in it would fail
      // here.
      std::vector<cd> want = fftw_dft(ref, inverse ? FFTW_BACKWARD : FFTW_FORWARD);
      // The error is measured against the largest bin, since float rounding follows the size of
      // the whole signal and a nearly empty bin would fail a bound relative to itself.
      double scale = max_abs(want), err = 0;
      for (size_t i = 0; i < m; ++i) err = std::max(err, std::abs(cd(outRe[i], outIm[i]) - want[i]));
      EXPECT_LT(err / scale, 2e-6) << "inverse " << inverse;
    }
  }
}

// The steps run in index order into the same output buffers. The results must be equal to the last
// bit, not merely close, so spreading the work cannot change the sound. Size 2560 has the longest
// plan in the table above, 8 steps.
TEST(ComplexFft, StepByStepEqualsWhole) {
  ComplexFft fft(2560);
  std::vector<float> re = noise(2560, 3), im = noise(2560, 4);
  std::vector<float> aRe(2560), aIm(2560), bRe(2560), bIm(2560);
  fft.transform({re.data(), im.data()}, {aRe.data(), aIm.data()}, false);
  for (size_t i = 0; i < fft.steps().size(); ++i) fft.run_step(i, {re.data(), im.data()}, {bRe.data(), bIm.data()}, false);
  EXPECT_EQ(aRe, bRe);
  EXPECT_EQ(aIm, bIm);
}

TEST(RealTransform, ImpulsesGiveUnitBinsAndHalfBinPhases) {
  const size_t n = 6144;
  RealTransform rt(n);
  std::vector<float> x(n, 0.0f);
  std::vector<Complex32> bins(n / 2);
  x[0] = 1.0f;
  rt.forward(x.data(), bins.data());
  for (size_t k = 0; k < n / 2; ++k) {
    ASSERT_NEAR(bins[k].re, 1.0f, 1e-5) << k;
    ASSERT_NEAR(bins[k].im, 0.0f, 1e-5) << k;
  }
  // An impulse at t = 1 shows the half bin: bin 0 must have the angle -pi / 6144, where an
  // ordinary DFT would give exactly 1.
  x[0] = 0.0f;
  x[1] = 1.0f;
  rt.forward(x.data(), bins.data());
  for (size_t k = 0; k < n / 2; ++k) {
    cd want = std::polar(1.0, -2.0 * std::numbers::pi * (double(k) + 0.5) / double(n));
    ASSERT_NEAR(bins[k].re, want.real(), 1e-5) << k;
    ASSERT_NEAR(bins[k].im, want.imag(), 1e-5) << k;
  }
}

TEST(RealTransform, MatchesOracleAndInverseReturnsNTimesInput) {
  for (size_t n : {4u, 64u, 4096u, 5120u, 6144u, 12288u}) {
    SCOPED_TRACE(n);
    RealTransform rt(n);
    std::vector<float> x = noise(n, 7);
    std::vector<Complex32> bins(n / 2);
    rt.forward(x.data(), bins.data());
    std::vector<cd> want = half_bin_oracle(x);
    double scale = max_abs(want), err = 0;
    for (size_t k = 0; k < n / 2; ++k) err = std::max(err, std::abs(cd(bins[k].re, bins[k].im) - want[k]));
    EXPECT_LT(err / scale, 3e-6);

    std::vector<float> back(n);
    rt.inverse(bins.data(), back.data());
    double worst = 0;
    // The inverse leaves the factor N in, so the caller has to divide by it.
    for (size_t t = 0; t < n; ++t) worst = std::max(worst, std::abs(double(back[t]) / double(n) - x[t]));
    EXPECT_LT(worst, 1e-5);
  }
}

TEST(Window, HasTheKaiserShapeAndOverlapsToOne) {
  // An overlap of 4 gives t = 4 + 8 / 49 = 4.1633 and pi * sqrt(t * t / 4 - 1) = 5.7356. The next
  // case, 2.5, also takes in the extra term for overlaps below 3.
  EXPECT_NEAR(window_beta(5760, 1440), 5.735618, 1e-6);
  EXPECT_NEAR(window_beta(4800, 1920), 3.275777, 1e-6);

  std::vector<float> w = build_window(5760, 1440);
  ASSERT_EQ(w.size(), 5760u);
  EXPECT_NEAR(w[0], 0.0154853f, 1e-6);
  EXPECT_NEAR(w[5759], 0.0154853f, 1e-6);
  EXPECT_NEAR(w[1440], 0.408679f, 1e-6);
  EXPECT_NEAR(w[2880], 0.816129f, 1e-6);

  struct Case {
    size_t blockLen, interval;
  };
  // The last two cases have a block that is no multiple of the interval: with 101 and 7, the
  // offsets 0 to 2 gather 15 samples and the others 14, yet each sum must be 1.
  for (Case c : {Case{5760, 1440}, Case{5292, 1323}, Case{4800, 1920}, Case{101, 7}}) {
    SCOPED_TRACE(c.blockLen);
    std::vector<float> v = build_window(c.blockLen, c.interval);
    for (size_t i = 0; i < c.blockLen; ++i) ASSERT_EQ(v[i], v[c.blockLen - 1 - i]) << i;
    for (size_t rho = 0; rho < c.interval; ++rho) {
      double s = 0;
      for (size_t i = rho; i < c.blockLen; i += c.interval) s += double(v[i]) * v[i];
      ASSERT_NEAR(s, 1.0, 1e-6) << rho;
    }
  }
}

}  // namespace
}  // namespace vt::ts
