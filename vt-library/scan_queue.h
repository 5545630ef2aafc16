// The library's scan queue: folder ids waiting to be scanned, one worker
// thread ("library-scan") that exists only while there is work and scans them
// one at a time at background priority, and the rescan of every folder whose
// drive is present.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace vt::library {

class Library;

// Queues the folder unless it is already waiting and starts the worker when
// none runs. Never waits for a scan.
void queue_scan(const std::shared_ptr<Library>& library, int64_t root_id);

// Queues every folder whose drive is mounted, in display-path order. A failed
// folder list queues nothing.
void rescan_all_roots(const std::shared_ptr<Library>& library);

// Removes a waiting folder from the queue (the others keep their order).
void unqueue_scan(Library& library, int64_t root_id);

// Number of folders waiting.
size_t queued_scans(Library& library);

// The body of the "library-scan" thread.
void scan_worker(const std::shared_ptr<Library>& library);

inline constexpr std::chrono::milliseconds kStartupRescanDelay{8000};

// The launch rescan: starts an unnamed thread that waits `delay`, queues every
// folder on a present drive and ends. Called by the set-up step after the
// drive watcher has started.
void start_startup_rescan(std::shared_ptr<Library> library,
                          std::chrono::milliseconds delay = kStartupRescanDelay);

}  // namespace vt::library
