// The vt-serve tool run as a child process against a data folder, with HOME
// and the XDG data folder pointed inside `home`: started, its port read from
// its first line, and stopped with SIGTERM.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

struct ServeProcess {
  pid_t pid = -1;
  unsigned port = 0;
  FILE* lines = nullptr;

  // Fails the test (and leaves `port` 0) when the tool does not come up.
  void start(const std::filesystem::path& home, const std::filesystem::path& data) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      dup2(out[1], 1);
      close(out[0]);
      setenv("HOME", home.c_str(), 1);
      setenv("XDG_DATA_HOME", (home / "xdg").c_str(), 1);
      execl(VT_SERVE_EXE, VT_SERVE_EXE, "--port", "0", "--data", data.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    lines = fdopen(out[0], "r");
    char line[256] = {};
    ASSERT_NE(fgets(line, sizeof line, lines), nullptr);
    ASSERT_EQ(std::sscanf(line, "listening on 127.0.0.1:%u", &port), 1) << line;
  }

  // SIGTERM, then the exit status as waitpid gives it (-1 when not running).
  int stop() {
    if (pid <= 0) return -1;
    kill(pid, SIGTERM);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) status = -1;
    pid = -1;
    return status;
  }

  ~ServeProcess() {
    stop();
    if (lines) fclose(lines);
  }
};
