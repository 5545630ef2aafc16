// The headless program under randomised requests from outside: each gets an
// answer, none a 5xx the program does not document, and the program still
// ends cleanly afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "app/tests/headless_program.h"
#include "tools/route-probe/route_probe.h"

namespace vt::probe {
namespace {

TEST(RouteProbe, TheProgramAnswersEveryRequestItIsSent) {
  test::TestFolder home;
  // Routes that hand a path or an address to the desktop (file manager,
  // browser) find a stand-in that opens nothing.
  std::filesystem::create_directories(home / "bin");
  home.write("bin/xdg-open", "#!/bin/sh\nexit 0\n");
  ::chmod((home / "bin/xdg-open").c_str(), 0755);
  const char* path = std::getenv("PATH");
  test::HeadlessProgram program;
  ASSERT_TRUE(program.start(VT_APP_EXE, home, {{"PATH", (home / "bin").string() + ":" + (path ? path : "")}}))
      << program.printed() << home.read("stderr.txt");

  ProbeReport report = run_probe(program.port(), 20240611, 1000, [&] { return program.running(); });
  EXPECT_EQ(report.sent, 1000u);
  for (const auto& fault : report.faults) ADD_FAILURE() << fault;
  EXPECT_EQ(report.fault_count, 0u);
  EXPECT_EQ(program.stop(), 0) << home.read("stderr.txt");
}

}  // namespace
}  // namespace vt::probe
