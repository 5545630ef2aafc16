// A benchmark figure over its rounds: the min, median and max of its values,
// and a percentile of them. Shared by the benchmarks that print ratios from
// interleaved rounds.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace vt::bench {

struct Spread {
  double min = 0, median = 0, max = 0;
};

inline Spread spread(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  const size_t mid = v.size() / 2;
  // Of an even number of values, the mean of the middle two: with two
  // repetitions the median is not the larger one.
  const double median = v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
  return {v.front(), median, v.back()};
}

// The value at fraction `p` (0 to 1) of the sorted values; 0 without any.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(double(v.size()) * p))];
}

// The machine's 1, 5 and 15 minute load averages as "l1 l5 l15", printed
// beside the figures: a figure taken on a busy machine says so.
inline std::string load_average() {
  double l[3] = {0, 0, 0};
  if (getloadavg(l, 3) != 3) return "unknown";
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %.2f %.2f", l[0], l[1], l[2]);
  return text;
}

}  // namespace vt::bench
