// Progress of the library's folder scan, shared between the scan thread that
// writes it and the status answer, taskbar and pause/resume/cancel routes that
// read or steer it. Counters and flags are atomics read without a lock; the
// texts each have their own mutex, taken in the order current, error_samples,
// message.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vt::library {

enum class ScanPhase : uint8_t {
  Idle = 0,
  Listing = 1,
  Reading = 2,
  Paused = 3,
  Done = 4,
  Cancelled = 5,
  Failed = 6,
};

struct ScanErrorSample {
  std::string path;
  std::string error;
};

struct ScanState {
  static constexpr size_t kMaxErrorSamples = 50;

  std::mutex current_mu;
  std::string current;  // rel_path of the file being read
  std::mutex error_samples_mu;
  std::vector<ScanErrorSample> error_samples;
  std::mutex message_mu;
  std::optional<std::string> message;  // failure text of the last scan

  std::atomic<int64_t> root_id{0};
  std::atomic<uint64_t> files_found{0};
  std::atomic<uint64_t> processed{0};
  std::atomic<uint64_t> added{0};
  std::atomic<uint64_t> updated{0};
  std::atomic<uint64_t> unchanged{0};
  std::atomic<uint64_t> moved{0};
  std::atomic<uint64_t> missing{0};
  std::atomic<uint64_t> errors{0};
  std::atomic<uint64_t> elapsed_ms{0};
  std::atomic<uint8_t> phase{uint8_t(ScanPhase::Idle)};
  std::atomic<bool> pause{false};
  std::atomic<bool> cancel{false};
};

}  // namespace vt::library
