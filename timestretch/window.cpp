#include "timestretch/window.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vt::ts {
namespace {

// Modified Bessel function of the first kind, order 0, by its series; the
// first term not above 1e-4 ends the sum and is not added.
double bessel_i0(double x) {
  double half = x / 2.0;
  double term = 1.0;
  double sum = 0.0;
  for (int k = 1; term > 1e-4; ++k) {
    sum += term;
    term *= (half * half) / (double(k) * double(k));
  }
  return sum;
}

}  // namespace

double window_beta(size_t blockLen, size_t interval) {
  double r = double(blockLen) / double(interval);
  double t = r + 8.0 / ((r + 3.0) * (r + 3.0)) + std::max(0.0, 3.0 - r) / 4.0;
  t = std::max(2.0, t);
  return std::numbers::pi * std::sqrt(t * t / 4.0 - 1.0);
}

std::vector<float> build_window(size_t blockLen, size_t interval) {
  const double beta = window_beta(blockLen, interval);
  const double denom = bessel_i0(beta);
  std::vector<float> w(blockLen);
  for (size_t i = 0; i < blockLen; ++i) {
    double u = (2.0 * double(i) + 1.0) / double(blockLen) - 1.0;
    w[i] = static_cast<float>(bessel_i0(beta * std::sqrt(std::max(0.0, 1.0 - u * u))) / denom);
  }
  for (size_t rho = 0; rho < interval && rho < blockLen; ++rho) {
    double s = 0.0;
    for (size_t i = rho; i < blockLen; i += interval) s += double(w[i] * w[i]);
    double scale = std::sqrt(s);
    for (size_t i = rho; i < blockLen; i += interval) w[i] = static_cast<float>(double(w[i]) / scale);
  }
  return w;
}

}  // namespace vt::ts
