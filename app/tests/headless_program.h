// The program without a window, started by a test in a home of its own
// (program_home.h), its standard output on a pipe so the test can act the
// moment the program says it listens; standard error goes to "stderr.txt"
// of the home.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "app/tests/program_home.h"
#include "app/tests/test_folder.h"

namespace vt::test {

class HeadlessProgram {
 public:
  HeadlessProgram() = default;
  HeadlessProgram(const HeadlessProgram&) = delete;
  HeadlessProgram& operator=(const HeadlessProgram&) = delete;
  ~HeadlessProgram() {
    if (pid_ > 0) stop();
  }

  // Starts `exe --headless --port 0` with `env` set on top of the home's, and
  // reads its output until "listening on 127.0.0.1:N" (false when it did not
  // come within `limit`). Makes the home's runtime folder.
  bool start(const std::string& exe, const TestFolder& home,
             const std::vector<std::pair<std::string, std::string>>& env = {},
             std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::filesystem::create_directories(home / "run");
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    int out[2];
    if (::pipe(out) != 0) return false;
    std::fflush(stdout);
    pid_ = fork();
    if (pid_ == 0) {
      point_program_home_at(home);
      unsetenv("DISPLAY");
      for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
      dup2(out[1], 1);
      if (FILE* f = freopen((home / "stderr.txt").c_str(), "w", stderr)) (void)f;
      ::close(out[0]);
      ::close(out[1]);
      execl(exe.c_str(), exe.c_str(), "--headless", "--port", "0", static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
    if (pid_ < 0) return false;
    static const std::regex listening("listening on 127\\.0\\.0\\.1:(\\d+)\n");
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return false;  // ended before it listened
      printed_.append(buf, size_t(n));
      std::smatch m;
      if (std::regex_search(printed_, m, listening)) {
        port_ = uint16_t(std::stoi(m[1]));
        return true;
      }
    }
    return false;
  }

  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& printed() const { return printed_; }
  // Whether the process is still there (it has not ended, by itself or by a crash).
  bool running() {
    if (pid_ <= 0 || ended_) return false;
    ended_ = ::waitpid(pid_, &status_, WNOHANG) == pid_;
    return !ended_;
  }

  // SIGTERM, then its exit code; -signal when a signal ended it.
  int stop() {
    if (pid_ <= 0) return -1;
    if (!ended_) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, &status_, 0);
    }
    const int status = status_;
    pid_ = -1;
    if (out_ >= 0) ::close(out_);
    out_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = 0;
  int out_ = -1;
  uint16_t port_ = 0;
  std::string printed_;
};

}  // namespace vt::test
