// The stand-in's port is its own: a second stand-in on it refuses to start
// and says who holds it; the tool's --help prints its usage and serves nothing.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/vt-webservice/port_holder.h"
#include "tools/vt-webservice/web_service.h"

namespace vt::webservice {
namespace {

namespace fs = std::filesystem;

struct ToolRun {
  int exit = -1;
  std::string output;  // stdout and stderr
};

// Runs the tool with `args`; a tool still running after 30 s is ended (124).
ToolRun run_tool(const std::vector<std::string>& args) {
  std::string command = "timeout 30 '" + std::string(VT_WEBSERVICE_EXE) + "'";
  for (const auto& a : args) command += " '" + a + "'";
  command += " 2>&1";
  ToolRun r;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return r;
  char buf[512];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
  int status = pclose(p);
  r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

TEST(StandInPort, ASecondStandInOnATakenPortRefusesAndSaysWhoHoldsIt) {
  WebService first(Options{});
  ASSERT_TRUE(first.start());
  const int port = first.port();

  Options same;
  same.port = port;
  WebService second(same);
  EXPECT_FALSE(second.start());

  const std::string us =
      fs::read_symlink("/proc/self/exe").filename().string() + " (pid " + std::to_string(::getpid()) + ")";
  EXPECT_EQ(tcp_port_holder(port), us);
  ToolRun tool = run_tool({"--port", std::to_string(port)});
  EXPECT_EQ(tool.exit, 1) << tool.output;
  EXPECT_EQ(tool.output, "vt-webservice: cannot listen on 127.0.0.1:" + std::to_string(port) +
                             ": the port is taken by " + us + "\n");

  // Given back, the port has no holder and takes a new stand-in.
  first.stop();
  EXPECT_EQ(tcp_port_holder(port), std::nullopt);
  EXPECT_TRUE(second.start());
}

TEST(StandInTool, HelpPrintsItsUsageAndBadArgumentsAreRefused) {
  ToolRun help = run_tool({"--help"});
  EXPECT_EQ(help.exit, 0) << help.output;
  EXPECT_TRUE(help.output.starts_with("usage: vt-webservice [--port N]")) << help.output;

  const std::vector<std::vector<std::string>> refused = {
      {"--port"}, {"--port", "abc"}, {"--port", "70000"}, {"--port", "-1"}, {"--fixtures"}, {"--bogus", "x"},
  };
  for (const auto& args : refused) {
    ToolRun r = run_tool(args);
    EXPECT_EQ(r.exit, 2) << args[0] << " " << (args.size() > 1 ? args[1] : "") << ": " << r.output;
    EXPECT_TRUE(r.output.starts_with("usage: vt-webservice")) << r.output;
  }
}

}  // namespace
}  // namespace vt::webservice
