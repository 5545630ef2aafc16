#include "os/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>

#include "os/random.h"

namespace vt::os {
namespace {

// 0, or the errno of the write that failed.
int write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += size_t(n);
  }
  return 0;
}

// Reads `fd` to its end and closes it: nothing on a read error, the empty
// text once it passes `max_bytes`.
std::optional<std::string> read_to_end(int fd, size_t max_bytes) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    if (out.size() + size_t(n) > max_bytes) {
      ::close(fd);
      return std::string();
    }
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

std::optional<std::string> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return read_to_end(fd, SIZE_MAX);
}

std::optional<std::string> read_state_file(const std::filesystem::path& path, size_t max_bytes) {
  // Non-blocking, so a named pipe in a file's place cannot hold the reader.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  if (uint64_t(st.st_size) > max_bytes) {
    ::close(fd);
    return std::string();
  }
  // Checked again while reading: it may grow meanwhile.
  return read_to_end(fd, max_bytes);
}

namespace {

constexpr std::string_view kTmpInfix = ".tmp-";
constexpr size_t kTmpDigits = 12;

// `exact_mode`: the new file gets `mode` whole; otherwise the umask narrows it.
Status write_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode, bool exact_mode) {
  uint8_t rnd[6];
  secure_random_bytes(rnd);
  std::string suffix(kTmpInfix);
  static_assert(sizeof rnd * 2 == kTmpDigits);
  for (uint8_t b : rnd) {
    static const char* hex = "0123456789abcdef";
    suffix += hex[b >> 4];
    suffix += hex[b & 15];
  }
  std::filesystem::path tmp = path;
  tmp += suffix;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Error{std::strerror(errno)};
  // A program file is locked while it is written, so the start-up's tidy
  // (remove_interrupted_replacements) leaves a replacement in progress alone.
  if (exact_mode && (::flock(fd, LOCK_EX) != 0 || ::fchmod(fd, mode) != 0)) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return Error{std::strerror(e)};
  }
  if (int e = write_all(fd, bytes)) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Error{std::strerror(e)};
  }
  // Renamed before it is closed: a program file keeps its lock until it has
  // its name. fsync has already reported any write error a close could.
  if (::fsync(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return Error{std::strerror(e)};
  }
  ::close(fd);
  return {};
}

// A name that `write_atomic` gives its file while writing: some name, then
// ".tmp-" and twelve hexadecimal digits.
bool is_temp_name(std::string_view name) {
  constexpr size_t tail = kTmpInfix.size() + kTmpDigits;
  if (name.size() <= tail) return false;
  name.remove_prefix(name.size() - tail);
  if (!name.starts_with(kTmpInfix)) return false;
  name.remove_prefix(kTmpInfix.size());
  return name.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool is_replacement_leftover(std::string_view name, std::string_view of) {
  return name.size() == of.size() + kTmpInfix.size() + kTmpDigits && name.starts_with(of) && is_temp_name(name);
}

// Removes the files of `folder` whose names `leftover` accepts. One still
// being written under a lock is kept.
void remove_leftovers(const std::filesystem::path& folder, const std::function<bool(std::string_view)>& leftover) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder.empty() ? "." : folder, ec);
  if (ec) return;
  for (std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const std::filesystem::path& entry = it->path();
    if (!leftover(entry.filename().string())) continue;
    int fd = ::open(entry.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st{};
    // Unlinked while the lock is held, so a writer cannot take it in between.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
      ::unlink(entry.c_str());
    ::close(fd);
  }
}

}  // namespace

Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  return write_atomic(path, bytes, 0644, false);
}

Status replace_executable(const std::filesystem::path& path, std::string_view bytes) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return Error{std::strerror(errno)};
  if (!S_ISREG(st.st_mode)) return Error{path.string() + " is not a file"};
  return write_atomic(path, bytes, st.st_mode & 07777, true);
}

void remove_interrupted_replacements(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name.empty()) return;
  remove_leftovers(path.parent_path(), [&](std::string_view entry) { return is_replacement_leftover(entry, name); });
}

void remove_interrupted_writes(const std::filesystem::path& folder) { remove_leftovers(folder, is_temp_name); }

Status append_to_file(const std::filesystem::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Error{std::strerror(errno)};
  if (int e = write_all(fd, bytes)) {
    ::close(fd);
    return Error{std::strerror(e)};
  }
  if (::close(fd) != 0) return Error{std::strerror(errno)};
  return {};
}

}  // namespace vt::os
