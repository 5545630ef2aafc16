// The headless program under a hundred clients for most of a minute (the
// long soak is bench/program-soak): past its first seconds, while the crowd
// keeps asking, its resident memory stays where it settled.
#include <gtest/gtest.h>

#include "app/tests/program_soak.h"

namespace vt::app {
namespace {

TEST(HeadlessSoak, ResidentMemoryStaysFlatUnderAHundredClients) {
  test::TestFolder home;
  test::SoakOptions options;
  options.length = std::chrono::seconds(40);
  const test::SoakResult r = test::run_program_soak(VT_APP_EXE, home, options);
  ASSERT_TRUE(r.failure.empty()) << r.failure;
  ASSERT_GE(r.resident.size(), 8u);
  EXPECT_GT(r.answered, 1000u);
  // The crowd has been at it for twenty seconds: every thread it takes is
  // running and has allocated. On a busy machine the program is still
  // settling in its first minute (an eighth more was seen), while a pile-up grows
  // by a third and more; the ten minutes' figure is the soak benchmark's.
  const double settled = double(r.resident[4]);
  const double last = double(r.resident.back());
  EXPECT_LT(last, settled * 1.25) << "resident memory went from " << settled / 1e6 << " MB to " << last / 1e6
                                  << " MB in the last 20 s";
  EXPECT_EQ(r.exit_code, 0) << home.read("stderr.txt");
}

}  // namespace
}  // namespace vt::app
