/*
 * Reports this process's id and executable, and starts other programs with posix_spawn. The launch
 * first gathers file actions and attributes, which take effect in the child before the new program
 * runs, then frees them whether or not the spawn worked.
 */
#include "os/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

namespace vt::os {

uint32_t current_pid() { return uint32_t(getpid()); }

std::filesystem::path current_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

Result<int> spawn_detached_process(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return Error{"no program to start"};
  std::vector<char*> args;
  // The pointers borrow argv's strings, which must stay unchanged until posix_spawn returns; the
  // null pushed after them ends the list.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t files;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&files);
  posix_spawnattr_init(&attr);
  for (int fd = 0; fd < 3; ++fd)
    posix_spawn_file_actions_addopen(&files, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  // Closes every descriptor from 3 up, leaving just the three opened above.
  posix_spawn_file_actions_addclosefrom_np(&files, 3);
  // Our threads block or catch signals; the new program starts clean.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  // args[0] is used as a path, with no PATH search; a failure comes back as the return value, not
  // in errno.
  int rc = posix_spawn(&pid, args[0], &files, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error{"cannot start " + argv[0] + ": " + std::strerror(rc)};
  return int(pid);
}

}  // namespace vt::os
