#include "os/opener.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "os/thread.h"

extern char** environ;

namespace vt::os {
namespace {

Status spawn_opener(const std::string& target) {
  if (target.empty()) return Error{"nothing to open"};
  // xdg-open takes no "--": a target that begins with "-" would be read as
  // one of its options.
  if (target[0] == '-') return Error{"refused to open: " + target};
  std::vector<std::string> args = {"xdg-open", target};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return Error{std::string("cannot start xdg-open: ") + std::strerror(rc)};
  // Reap it in the background so it leaves no zombie.
  std::thread([pid] {
    set_current_thread_name("xdg-open-wait");
    int status = 0;
    ::waitpid(pid, &status, 0);
  }).detach();
  return {};
}

}  // namespace

Status open_url(const std::string& url) { return spawn_opener(url); }

Status open_path(const std::string& path) { return spawn_opener(path); }

Status reveal_path(const std::string& path) {
  std::filesystem::path p(path);
  std::error_code ec;
  return spawn_opener(std::filesystem::is_directory(p, ec) ? p.string() : p.parent_path().string());
}

}  // namespace vt::os
