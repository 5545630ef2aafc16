/*
 * Decides by an exclusive file lock whether this process is the primary one, and carries a later
 * launch to that process over a Unix-domain stream socket. In acquire, the process that gets the
 * lock binds the socket and runs listen_loop on a detached thread, while one that does not get it
 * calls hand_over until it is answered. A launch travels as one JSON object, ended by the sender
 * closing its writing side, and the listener replies "ok". g_held, guarded by g_mu, keeps the
 * descriptors and the path after acquire returns, for release to undo.
 */
#include "os/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "os/paths.h"
#include "os/strict_json.h"
#include "os/thread.h"

namespace vt::os {
namespace {

using nlohmann::json;

// What the primary process holds until release. A descriptor of -1 means none, so a release
// without an acquire, or a second release, does nothing.
struct Held {
  int lock_fd = -1;
  int listen_fd = -1;
  std::filesystem::path socket_path;
};
std::mutex g_mu;
Held g_held;

// The folder must be ours alone: another user could otherwise plant the
// socket and receive our launches.
Status check_private(const std::filesystem::path& dir) {
  struct stat st{};
  // lstat does not follow a symbolic link, so a link to a folder fails the S_ISDIR test below.
  if (::lstat(dir.c_str(), &st) != 0) return Error{"runtime folder missing: " + dir.string()};
  // The mask 077 picks out the rights of group and others: mode 0700 passes and 0750 is refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    return Error{"runtime folder is not private: " + dir.string()};
  return {};
}

Result<sockaddr_un> address_of(const std::filesystem::path& p) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // Refusing an equal size leaves room for the closing zero byte: where sun_path has 108 bytes, a
  // path of 107 still fits.
  if (p.string().size() >= sizeof a.sun_path) return Error{"socket path too long: " + p.string()};
  std::strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
  return a;
}

// Answers true only when the other side has ended its stream. The limit is tested after each
// append, so out can exceed it by up to one buffer before the refusal. A receive timeout on fd
// shows up as a read error and so gives false.
bool read_all(int fd, std::string& out, size_t limit) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, size_t(n));
    if (out.size() > limit) return false;
  }
}

// Sends the launch and waits for the first instance's "ok".
bool hand_over(const std::filesystem::path& socket_path, const SecondLaunch& launch) {
  auto addr = address_of(socket_path);
  if (!addr) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) != 0) {
    ::close(fd);
    return false;
  }
  json msg = json::object();
  msg["args"] = launch.args;
  msg["cwd"] = launch.cwd;
  // Arguments and folder names need not be valid UTF-8; bad bytes are replaced here, where dump
  // would otherwise throw.
  std::string text = msg.dump(-1, ' ', false, json::error_handler_t::replace);
  // A partial send counts as failure. MSG_NOSIGNAL turns a peer that has gone into an error
  // instead of a SIGPIPE that could end the process.
  bool ok = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
  ::shutdown(fd, SHUT_WR);
  // The listener reads to the end of the stream before it replies, so without the shutdown above
  // it would wait until its receive timeout.
  std::string reply;
  ok = ok && read_all(fd, reply, 16) && reply == "ok";
  ::close(fd);
  return ok;
}

void listen_loop(int listen_fd, SingleInstance::OnSecondLaunch on_second) {
  for (;;) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // These two errors concern one call or one connection, so the loop goes on. Other errors end
      // the thread.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // Only our own user may hand over a launch.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
      ::close(fd);
      continue;
    }
    // Connections are served one at a time, so a client that stays silent would hold up later
    // launches. The 2 seconds apply to each read, not to the whole message.
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string text;
    SecondLaunch launch;
    if (read_all(fd, text, 1 << 20)) {
      json msg = parse_json_or_null(text);
      if (msg.is_object()) {
        // Elements that are not strings are skipped: ["a", 1, "b"] gives a and b.
        if (auto a = msg.find("args"); a != msg.end() && a->is_array())
          for (const auto& s : *a)
            if (s.is_string()) launch.args.push_back(s.get<std::string>());
        if (auto c = msg.find("cwd"); c != msg.end() && c->is_string()) launch.cwd = c->get<std::string>();
      }
    }
    ::send(fd, "ok", 2, MSG_NOSIGNAL);
    ::close(fd);
    // Runs after the reply, so the launching process does not wait for the callback; the next
    // connection does.
    if (on_second) on_second(launch);
  }
}

}  // namespace

Result<SingleInstance::Role> SingleInstance::acquire(const std::string& app_id, const SecondLaunch& launch,
                                                      OnSecondLaunch on_second, std::filesystem::path folder) {
  if (folder.empty()) folder = runtime_dir();
  if (auto st = check_private(folder); !st) return st.error();
  auto lock_path = folder / (app_id + ".lock");
  auto socket_path = folder / (app_id + ".sock");

  // The file's content is not used, only the lock on its descriptor. O_CLOEXEC keeps a program
  // started from here from inheriting the descriptor, and with it the lock.
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return Error{"cannot open " + lock_path.string() + ": " + std::strerror(errno)};
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock_fd);
    // The first instance may still be starting: its socket comes right
    // after its lock.
    for (int attempt = 0; attempt < 50; ++attempt) {
      // Fifty tries with pauses of 100 ms give the first instance about 5 seconds, plus the time
      // of the calls themselves.
      if (hand_over(socket_path, launch)) return Role::handed_over;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return Error{"another instance is running but does not answer"};
  }

  // We hold the lock, so any socket file left is a dead instance's.
  ::unlink(socket_path.c_str());
  auto addr = address_of(socket_path);
  if (!addr) {
    ::close(lock_fd);
    return addr.error();
  }
  int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // bind fails when the path already exists, which is why the leftover file is unlinked first, and
  // only under the lock.
  if (listen_fd < 0 || ::bind(listen_fd, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) != 0 ||
      ::listen(listen_fd, 8) != 0) {
    // Taken before the closes below, which may change errno.
    std::string text = std::strerror(errno);
    if (listen_fd >= 0) ::close(listen_fd);
    ::close(lock_fd);
    return Error{"cannot listen on " + socket_path.string() + ": " + text};
  }
  ::chmod(socket_path.c_str(), 0600);
  {
    std::lock_guard lock(g_mu);
    g_held = Held{lock_fd, listen_fd, socket_path};
  }
  // The thread has its own copy of the descriptor number and does not read g_held, so release may
  // reset that while the loop runs.
  auto st = spawn_detached({"single-instance"}, [listen_fd, on_second = std::move(on_second)] {
    listen_loop(listen_fd, on_second);
  });
  if (!st) return st.error();
  return Role::primary;
}

void SingleInstance::release() {
  std::lock_guard lock(g_mu);
  // On Linux the shutdown makes the accept4 waiting in listen_loop fail, which ends the loop.
  if (g_held.listen_fd >= 0) {
    ::shutdown(g_held.listen_fd, SHUT_RDWR);
    ::unlink(g_held.socket_path.c_str());
  }
  // The lock goes last: once it is free another process may bind the same path, and an unlink
  // after that would remove the new socket.
  if (g_held.lock_fd >= 0) ::close(g_held.lock_fd);
  g_held = Held{};
}

}  // namespace vt::os
