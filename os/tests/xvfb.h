// A private X display for tests of real windows: Xvfb on a free display
// number (it reports the number through -displayfd), ended with the object.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace vt::test {

class Xvfb {
 public:
  // A display that fails to start is tried again a few times before giving up.
  Xvfb() {
    for (int attempt = 0; attempt < 5 && display_.empty(); ++attempt) {
      if (attempt > 0) ::usleep(useconds_t(50'000 * attempt));
      start();
    }
  }
  ~Xvfb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }

 private:
  void start() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    // Read through the line feed: Xvfb writes it separately and dies if the
    // pipe is already closed by then.
    std::string line;
    char c = 0;
    while (line.size() < 16 && ::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(fds[0]);
    if (c == '\n' && !line.empty()) {
      display_ = ":" + line;
    } else if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace vt::test
