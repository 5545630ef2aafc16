// A PulseAudio server of the test's own, in a temporary folder, with one
// null sink: what reaches it through ALSA's "pulse" plugin plays in real time
// without a sound card. Nothing of the user's session is used; the server
// ends with the object. `crash()` kills it as a crash would (its socket file
// stays) and `start()` runs it again on the same socket.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vt::test {

class PulseServer {
 public:
  PulseServer() {
    if (!plugin_installed()) {
      why_ = "the ALSA pulse plugin is not installed";
      return;
    }
    char dir[] = "/tmp/vt-pulse-XXXXXX";
    if (!::mkdtemp(dir)) {
      why_ = "no temporary folder";
      return;
    }
    dir_ = dir;
    socket_ = dir_ + "/native";
    start();
  }

  // Runs the server (again); why() tells what failed.
  void start() {
    why_.clear();
    // Everything the child needs is made before the fork.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string_view v(*e);
      if (!v.starts_with("HOME=") && !v.starts_with("XDG_RUNTIME_DIR=") && !v.starts_with("PULSE_") &&
          !v.starts_with("DBUS_SESSION_BUS_ADDRESS=") && !v.starts_with("DISPLAY="))
        env.emplace_back(v);
    }
    for (const char* v : {"HOME=", "XDG_RUNTIME_DIR="}) env.push_back(v + dir_);
    env.push_back("PULSE_RUNTIME_PATH=" + dir_ + "/runtime");
    env.push_back("PULSE_STATE_PATH=" + dir_ + "/state");
    const std::vector<std::string> args = {
        "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes", "--use-pid-file=no",
        "--log-target=stderr", "--log-level=0", "--load=module-null-sink sink_name=vt_null rate=48000 channels=2",
        "--load=module-native-protocol-unix socket=" + socket_ + " auth-anonymous=1"};
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // a test that aborts takes its server with it
      ::execvpe("pulseaudio", argv.data(), envp.data());
      ::_exit(127);
    }
    // Generous: a loaded machine starts it late.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      if (answers()) return;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        why_ = WIFEXITED(status) && WEXITSTATUS(status) == 127 ? "pulseaudio is not installed" : "pulseaudio ended";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    why_ = "pulseaudio did not answer";
  }
  ~PulseServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // Ends the server with SIGKILL: its socket file is left behind.
  void crash() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }
  // What a client (ALSA's plugin among them) needs in PULSE_SERVER.
  std::string address() const { return "unix:" + socket_; }

 private:
  static bool plugin_installed() {
    for (const char* p : {"/usr/lib/x86_64-linux-gnu/alsa-lib/libasound_module_pcm_pulse.so",
                          "/usr/lib/alsa-lib/libasound_module_pcm_pulse.so"})
      if (std::filesystem::exists(p)) return true;
    return false;
  }
  bool answers() const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }

  pid_t pid_ = -1;
  std::string dir_;
  std::string socket_;
  std::string why_;
};

}  // namespace vt::test
