// The recorder's view of the disk: free space on a volume and the raw writes
// to the files it keeps open. It is an interface so tests can make a disk
// fill up, refuse writing or vanish in the middle of a recording.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

namespace vt::os {

class Disk {
 public:
  virtual ~Disk() = default;
  // Bytes available to the calling user on the volume that holds `path`;
  // nothing when the volume cannot be asked (for example the path is gone).
  virtual std::optional<uint64_t> free_bytes(const std::filesystem::path& path) = 0;
  // write(2) on `fd`: the bytes written, or minus the error number.
  virtual int64_t write(int fd, const void* data, size_t size) = 0;
};

// statvfs and write(2).
std::shared_ptr<Disk> system_disk();

// `system_disk()->free_bytes(path)`.
std::optional<uint64_t> disk_free_bytes(const std::filesystem::path& path);

// A disk for tests: real writes to real files, with a settable free-space
// figure and a size limit past which no file can grow (the write then
// stores what still fits and the next one fails with the chosen error).
class FakeDisk : public Disk {
 public:
  std::optional<uint64_t> free_bytes(const std::filesystem::path& path) override;
  int64_t write(int fd, const void* data, size_t size) override;

  // Nothing: ask the real volume.
  void set_free_bytes(std::optional<uint64_t> bytes);
  // Every write that would put a byte at or past `limit` stores what fits
  // below it; the first write that stores nothing fails with `error`.
  void set_file_limit(uint64_t limit, int error);
  // Writes fail at once with `error`; 0 lets them through again.
  void fail_writes(int error);
  // Free-space questions asked so far.
  uint64_t free_space_probes() const { return probes_.load(); }

 private:
  mutable std::mutex lock_;
  bool fixed_free_ = false;
  std::optional<uint64_t> free_;
  uint64_t limit_ = UINT64_MAX;
  int limit_error_ = 0;
  int fail_error_ = 0;
  std::atomic<uint64_t> probes_{0};
};

}  // namespace vt::os
