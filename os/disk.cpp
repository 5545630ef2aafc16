/*
 * Answers free-space questions and writes to open descriptors. Both disks rest on the same two
 * helpers; the fake one first applies its settings, which may answer in their place. Those
 * settings are read under the lock and the system calls run after its release, so a slow volume
 * does not hold up a thread changing them.
 */
#include "os/disk.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vt::os {
namespace {

std::optional<uint64_t> statvfs_free(const std::filesystem::path& path) {
  struct statvfs s {};
  if (::statvfs(path.c_str(), &s) != 0) return std::nullopt;
  // Widened before multiplying, so the product is 64-bit: 1,000 blocks of 4,096 bytes give
  // 4,096,000.
  return static_cast<uint64_t>(s.f_bavail) * static_cast<uint64_t>(s.f_frsize);
}

int64_t raw_write(int fd, const void* data, size_t size) {
  ssize_t n = ::write(fd, data, size);
  return n < 0 ? -static_cast<int64_t>(errno) : static_cast<int64_t>(n);
}

class SystemDisk : public Disk {
 public:
  std::optional<uint64_t> free_bytes(const std::filesystem::path& path) override { return statvfs_free(path); }
  int64_t write(int fd, const void* data, size_t size) override { return raw_write(fd, data, size); }
};

}  // namespace

std::shared_ptr<Disk> system_disk() {
  static const std::shared_ptr<Disk> disk = std::make_shared<SystemDisk>();
  return disk;
}

std::optional<uint64_t> disk_free_bytes(const std::filesystem::path& path) { return statvfs_free(path); }

std::optional<uint64_t> FakeDisk::free_bytes(const std::filesystem::path& path) {
  probes_.fetch_add(1);
  {
    std::lock_guard lock(lock_);
    if (fixed_free_) return free_;
  }
  return statvfs_free(path);
}

int64_t FakeDisk::write(int fd, const void* data, size_t size) {
  uint64_t limit = 0;
  int limit_error = 0;
  {
    std::lock_guard lock(lock_);
    // An injected failure wins over the file limit, and nothing reaches the file.
    if (fail_error_ != 0) return -static_cast<int64_t>(fail_error_);
    limit = limit_;
    limit_error = limit_error_;
  }
  // UINT64_MAX means no limit and skips the seek, which would fail on a pipe.
  if (limit != UINT64_MAX) {
    off_t pos = ::lseek(fd, 0, SEEK_CUR);
    if (pos < 0) return -static_cast<int64_t>(errno);
    uint64_t at = static_cast<uint64_t>(pos);
    if (at >= limit) return -static_cast<int64_t>(limit_error);
    // With a limit of 100 and the position at 90, a 20-byte write is cut to 10; the next, at 100,
    // gets the limit's error.
    size = static_cast<size_t>(std::min<uint64_t>(size, limit - at));
  }
  return raw_write(fd, data, size);
}

void FakeDisk::set_free_bytes(std::optional<uint64_t> bytes) {
  std::lock_guard lock(lock_);
  fixed_free_ = true;
  free_ = bytes;
}

void FakeDisk::set_file_limit(uint64_t limit, int error) {
  std::lock_guard lock(lock_);
  limit_ = limit;
  limit_error_ = error;
}

void FakeDisk::fail_writes(int error) {
  std::lock_guard lock(lock_);
  fail_error_ = error;
}

}  // namespace vt::os
