#include "os/process_usage.h"

#include <gtest/gtest.h>

#include <vector>

TEST(ProcessUsage, ReadsTheRunningProcess) {
  // Touch memory and spend a little CPU so every figure has something to show.
  std::vector<char> block(size_t(8) << 20, 1);
  volatile double spin = 0;
  for (int i = 0; i < 2'000'000; ++i) spin = spin + block[size_t(i) % block.size()];
  const vt::os::ProcessUsage u = vt::os::current_process_usage();
  EXPECT_GT(u.cpu_ms, 0.0);
  EXPECT_GT(u.working_set_bytes, uint64_t(8) << 20);
  EXPECT_GT(u.private_bytes, uint64_t(4) << 20);
  EXPECT_LE(u.private_bytes, u.working_set_bytes + (uint64_t(1) << 30));
}
