/*
 * Opens a regular file and serves its bytes by offset from that one descriptor, which stays open
 * until the last owner lets go of the body. Reading it whole is one ranged read over the size
 * taken at opening.
 */
#include "os/file_body.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vt::os {

Result<std::shared_ptr<const FileBody>> FileBody::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error{std::strerror(errno)};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // Only a regular file has a size to send (a device or a pipe could run on for ever).
    const int why = S_ISDIR(st.st_mode) ? EISDIR : S_ISREG(st.st_mode) ? errno : EINVAL;
    std::string text = std::strerror(why);
    ::close(fd);
    return Error{text};
  }
  return std::shared_ptr<const FileBody>(new FileBody(fd, uint64_t(st.st_size)));
}

FileBody::~FileBody() { ::close(fd_); }

Result<size_t> FileBody::read_at(uint64_t offset, char* into, size_t n) const {
  size_t got = 0;
  while (got < n) {
    // pread leaves the descriptor's position alone, so callers sharing one body can read different
    // offsets at once.
    ssize_t r = ::pread(fd_, into + got, n - got, off_t(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Error{std::strerror(errno)};
    if (r == 0) break;
    got += size_t(r);
  }
  return got;
}

Result<std::string> FileBody::read_all() const {
  std::string out(size_, '\0');
  auto got = read_at(0, out.data(), out.size());
  if (!got) return got.error();
  // A file opened at 100 bytes and since cut to 60 gives 60, without trailing zeros.
  out.resize(*got);
  return out;
}

}  // namespace vt::os
