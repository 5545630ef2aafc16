#include "tools/vt-webservice/port_holder.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

namespace vt::webservice {
namespace {

namespace fs = std::filesystem;

constexpr const char* kListening = "0A";

// Adds the inodes of the sockets one table lists as listening on `port`.
void add_listeners(const char* table, int port, std::set<std::string>& inodes) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    const size_t colon = local.rfind(':');
    if (state != kListening || colon == std::string::npos) continue;
    if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == port) inodes.insert(inode);
  }
}

// The program's file name from its command line, else the kernel's short name.
std::string process_name(const fs::path& proc) {
  std::ifstream cmdline(proc / "cmdline", std::ios::binary);
  std::string first;
  std::getline(cmdline, first, '\0');
  if (!first.empty()) return fs::path(first).filename().string();
  std::ifstream comm(proc / "comm");
  std::string name;
  std::getline(comm, name);
  return name.empty() ? "a program" : name;
}

// The socket inode a descriptor link names ("socket:[123]"), else empty.
std::string socket_inode(const fs::path& fd) {
  std::error_code ec;
  const std::string target = fs::read_symlink(fd, ec).string();
  const std::string prefix = "socket:[";
  if (ec || !target.starts_with(prefix) || !target.ends_with("]")) return {};
  return target.substr(prefix.size(), target.size() - prefix.size() - 1);
}

}  // namespace

std::optional<std::string> tcp_port_holder(int port) {
  std::set<std::string> inodes;
  add_listeners("/proc/net/tcp", port, inodes);
  add_listeners("/proc/net/tcp6", port, inodes);
  if (inodes.empty()) return std::nullopt;
  // Processes come and go while they are read, and other users' descriptors
  // are closed to us: whatever cannot be read is passed over.
  std::error_code ec;
  for (fs::directory_iterator proc("/proc", ec), end; !ec && proc != end; proc.increment(ec)) {
    const std::string pid = proc->path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fd_ec;
    for (fs::directory_iterator fd(proc->path() / "fd", fd_ec); !fd_ec && fd != end; fd.increment(fd_ec)) {
      if (inodes.contains(socket_inode(fd->path()))) return process_name(proc->path()) + " (pid " + pid + ")";
    }
  }
  return "a program this user cannot see";
}

}  // namespace vt::webservice
