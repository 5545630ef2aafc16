// An answer's body read from an open file as it is sent: a transport that
// streams (the loopback server) holds a chunk of it at a time, so a client
// that reads slowly costs a buffer rather than the whole file; one that
// cannot stream reads it whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "os/result.h"

namespace vt::os {

class FileBody {
 public:
  // The file as it stands now: its size is taken at the opening.
  static Result<std::shared_ptr<const FileBody>> open(const std::filesystem::path& path);
  ~FileBody();
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;

  uint64_t size() const { return size_; }
  // Up to `n` bytes from `offset` into `into`; short only at the end (a file
  // that shrank meanwhile), an error when the read fails.
  Result<size_t> read_at(uint64_t offset, char* into, size_t n) const;
  Result<std::string> read_all() const;

 private:
  FileBody(int fd, uint64_t size) : fd_(fd), size_(size) {}
  int fd_;
  uint64_t size_;
};

}  // namespace vt::os
