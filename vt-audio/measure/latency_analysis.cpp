/*
 * Pairs each request with an onset by a greedy search in list order, then summarises the delays in
 * milliseconds. Sorting is done on a copy, so samples_ms keeps the order of the requests.
 */
#include "vt-audio/measure/latency_analysis.h"

#include <algorithm>
#include <cmath>

namespace vt::audio {

Result<LatencyReport> analyze_latency(std::string kind, std::string device_name, std::optional<uint8_t> preset,
                                      std::optional<double> buffer_ms, const std::vector<int64_t>& requests_us,
                                      const std::vector<int64_t>& onsets_us, std::string measures) {
  std::vector<bool> used(onsets_us.size(), false);
  std::vector<double> delays;
  for (const int64_t t : requests_us) {
    // Saturating bounds: a request near the ends of the range must not wrap.
    const int64_t lo = t < INT64_MIN + 500 ? INT64_MIN : t - 500;
    const int64_t hi = t > INT64_MAX - 500'000 ? INT64_MAX : t + 500'000;
    for (size_t i = 0; i < onsets_us.size(); ++i) {
      // A used onset is skipped, so one click can't answer two requests. The window opens 0.5 ms
      // early, so a delay can be slightly negative.
      if (used[i] || onsets_us[i] < lo || onsets_us[i] > hi) continue;
      used[i] = true;
      delays.push_back(double(onsets_us[i] - t) / 1000.0);
      break;
    }
  }
  if (delays.empty()) return make_error(kNoClickCameBack);

  std::vector<double> sorted = delays;
  std::stable_sort(sorted.begin(), sorted.end());
  const size_t n = sorted.size();
  // Nearest rank, without interpolation: for 20 delays, 0.95 * 19 = 18.05 picks index 18, and for
  // 4 the median is index 2, the upper middle one.
  auto at = [&](double q) { return sorted[size_t(std::round(q * double(n - 1)))]; };
  double sum = 0.0;
  for (double d : delays) sum += d;

  LatencyReport r;
  r.kind = std::move(kind);
  r.device_name = std::move(device_name);
  r.preset = preset;
  r.buffer_ms = buffer_ms;
  r.requests = requests_us.size();
  r.matched = n;
  r.min_ms = sorted.front();
  r.median_ms = at(0.5);
  r.p95_ms = at(0.95);
  r.max_ms = sorted.back();
  r.mean_ms = sum / double(n);
  r.samples_ms = std::move(delays);
  r.measures = std::move(measures);
  return r;
}

}  // namespace vt::audio
