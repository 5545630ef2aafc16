// Runs the program itself, its HOME and XDG folders pointed at a test folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "app/store/session.h"
#include "test_folder.h"

using vt::test::TestFolder;
namespace fs = std::filesystem;

namespace {

pid_t start_program(const fs::path& home, const fs::path& data_home, const fs::path& out) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    // A runtime folder of its own keeps the single-instance lock private.
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);
    setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
    FILE* f = freopen(out.c_str(), "w", stdout);
    if (f) dup2(fileno(stdout), 2);
    execl(VT_APP_EXE, VT_APP_EXE, "--headless", "--port", "0", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(Program, RunsHeadlessAndClosesItsMarkerOnSigterm) {
  TestFolder home;
  fs::path marker = home / "data" / "com.vantztolve.dj" / "session.json";
  pid_t pid = start_program(home.path(), home / "data", home / "out.txt");
  ASSERT_GT(pid, 0);
  // Running once its marker names it.
  std::optional<vt::app::Marker> m;
  for (int i = 0; i < 1000 && !(m && m->pid == uint32_t(pid)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (auto bytes = vt::os::read_file(marker)) m = vt::app::read_marker(*bytes);
  }
  ASSERT_TRUE(m && m->pid == uint32_t(pid));
  EXPECT_FALSE(m->closed);
  // The set-up writes the marker before the listener says it listens.
  bool listening = false;
  for (int i = 0; i < 1000 && !listening; ++i) {
    listening = home.read("out.txt").find("listening on 127.0.0.1:") != std::string::npos;
    if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(listening) << home.read("out.txt");

  kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 0);
  auto closed = vt::app::read_marker(home.read("data/com.vantztolve.dj/session.json"));
  ASSERT_TRUE(closed.has_value());
  EXPECT_TRUE(closed->closed);
  EXPECT_EQ(closed->started_ms, m->started_ms);
}

TEST(Program, SetupFailureExits101WithItsText) {
  TestFolder home;
  home.write("data", "a file where the data folder's parent belongs");
  pid_t pid = start_program(home.path(), home / "data", home / "out.txt");
  ASSERT_GT(pid, 0);
  EXPECT_EQ(wait_exit(pid), 101);
  // The listener takes no request, and says it listens, only once the set-up has run.
  EXPECT_EQ(home.read("out.txt"), "Failed to setup app: error encountered during setup hook: Not a directory\n");
}
