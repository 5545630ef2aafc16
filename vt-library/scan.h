// The folder scanner: brings one chosen folder's songs in the catalogue into
// step with the music files under it. New and changed files are written with
// their tags, files renamed or moved inside the folder keep their id (and so
// their analysis), and songs whose files are gone are marked missing.
//
// A scan runs on the scan thread with a connection of its own and never takes
// the library's lock; the page follows it through ScanState and steers it
// with the pause and cancel flags there.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "os/result.h"
#include "vt-library/file_tags.h"
#include "vt-library/scan_state.h"

namespace vt::library {

using ScanClock = std::chrono::steady_clock;

// Music file types the scanner lists; `ext` is already lower case.
bool is_scannable_extension(std::string_view ext);

// "idle" for any value outside the scan phases.
const char* scan_phase_text(uint8_t phase);

struct ScanSnapshot {
  std::string state;
  int64_t root_id = 0;
  uint64_t files_found = 0, processed = 0, added = 0, updated = 0, unchanged = 0, moved = 0,
           missing = 0, errors = 0, elapsed_ms = 0;
  std::string current;
  std::vector<ScanErrorSample> error_samples;
  std::optional<std::string> message;
};

ScanSnapshot scan_status_snapshot(ScanState& state);
// The "scan" object of the library status answer, without "queued".
nlohmann::json scan_snapshot_json(const ScanSnapshot& snapshot);

// Waits while paused (150 ms at a time), restores the phase, stamps the
// elapsed time; false when the scan must stop.
bool scan_checkpoint(ScanState& state, ScanClock::time_point started_at);

void record_scan_error(ScanState& state, const std::filesystem::path& path, std::string_view message);
void record_walk_error(ScanState& state, const std::filesystem::path& path, std::string_view walk_error);

// Puts the counters, flags and texts back to a fresh scan's values with
// `root_id`; the phase is set to listing last.
void reset_scan_state(ScanState& state, int64_t root_id);

struct ScanTarget {
  std::filesystem::path db_path;
  int64_t root_id = 0;
  int64_t volume_id = 0;
  std::string volume_key;
  std::filesystem::path root_path;  // the folder on the drive's current mount
  // The tag reader; empty means read_file_tags. Tests count the reads.
  std::function<Result<FileTags>(const std::filesystem::path&)> read_tags;
};

// Scans one folder. True when it completed, false when cancelled. The caller
// has reset `state` (phase listing) and sets the final phase.
Result<bool> scan_root(const ScanTarget& target, ScanState& state, ScanClock::time_point started_at);

}  // namespace vt::library
