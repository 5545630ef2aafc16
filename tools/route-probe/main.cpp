// route-probe --port N [--seed S] [--count C]: randomised requests against a
// running headless program (vantz-tolve-dj --headless --port N), one at a
// time; prints how the statuses fell and every request that got no answer or
// an undocumented 5xx. Exits 1 when there was any.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "tools/route-probe/route_probe.h"

int main(int argc, char** argv) {
  long port = -1;
  unsigned long long seed = 1, count = 10000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view arg = argv[i];
    const unsigned long long value = std::strtoull(argv[i + 1], nullptr, 10);
    if (arg == "--port") port = long(value);
    else if (arg == "--seed") seed = value;
    else if (arg == "--count") count = value;
    else port = -1;
  }
  if (argc % 2 == 0 || port <= 0 || port > 65535) {
    std::fprintf(stderr, "usage: route-probe --port N [--seed S] [--count C]\n");
    return 2;
  }
  auto report = vt::probe::run_probe(uint16_t(port), seed, count);
  std::printf("%llu requests\n", static_cast<unsigned long long>(report.sent));
  for (const auto& [status, n] : report.statuses) {
    const std::string name = status ? std::to_string(status) : "no answer";
    std::printf("  %s %llu\n", name.c_str(), static_cast<unsigned long long>(n));
  }
  for (const auto& [took, what] : report.slowest)
    std::printf("slow: %lld ms %s\n", static_cast<long long>(took.count()), what.c_str());
  for (const auto& f : report.faults) std::printf("fault: %s\n", f.c_str());
  if (report.fault_count > report.faults.size())
    std::printf("... %llu faults in all\n", static_cast<unsigned long long>(report.fault_count));
  return report.fault_count ? 1 : 0;
}
