// The handle of the music library: where its files live, its one catalogue
// connection behind the library's lock, the drive probe, the scan progress and
// queue, and the change counter the page watches.
//
// Every library operation locks the connection for all of its statements and
// never calls another operation while it holds the lock. The audio thread
// never takes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>

#include "os/result.h"
#include "vt-library/connection.h"
#include "vt-library/scan_state.h"
#include "vt-library/volume_probe.h"

namespace vt::library {

// The system clock in ms since 1970-01-01 UTC; 0 before 1970.
int64_t now_unix_ms();

class Library;

// The library's lock held, with the connection it guards.
class LockedConnection {
 public:
  Connection& operator*() const { return conn_; }
  Connection* operator->() const { return &conn_; }

 private:
  friend class Library;
  LockedConnection(std::mutex& mu, Connection& conn) : lock_(mu), conn_(conn) {}
  std::unique_lock<std::mutex> lock_;
  Connection& conn_;
};

class Library {
 public:
  Library(std::filesystem::path db_path, std::filesystem::path waveforms_dir,
          std::unique_ptr<Connection> conn, VolumeProbe probe);
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  const std::filesystem::path& db_path() const { return db_path_; }
  const std::filesystem::path& waveforms_dir() const { return waveforms_dir_; }

  // Takes the library's lock; released when the result goes.
  LockedConnection lock() { return LockedConnection(conn_mu_, *conn_); }

  ScanState& scan_state() { return *scan_state_; }
  std::shared_ptr<ScanState> shared_scan_state() { return scan_state_; }
  VolumeProbe& volume_probe() { return volume_probe_; }

  // Folders waiting to be scanned, first in first out. Hold the mutex only to
  // test, append, take or remove an id.
  std::mutex scan_queue_mu;
  std::deque<int64_t> scan_queue;

  // Change counter: starts at 1, raised by one after every change the page
  // must see; read without the lock. Any thread writes, the status answers read.
  uint64_t rev() const { return rev_.load(std::memory_order_acquire); }
  void bump_rev() { rev_.fetch_add(1, std::memory_order_acq_rel); }

  // True while a scan thread runs; set and cleared by the scan worker.
  std::atomic<bool> scan_running{false};

 private:
  std::filesystem::path db_path_;
  std::filesystem::path waveforms_dir_;
  std::mutex conn_mu_;
  std::unique_ptr<Connection> conn_;
  std::shared_ptr<ScanState> scan_state_ = std::make_shared<ScanState>();
  VolumeProbe volume_probe_;
  std::atomic<uint64_t> rev_{1};
};

// Builds the library under the data folder: "library/library.db" and the
// folder "library/waveforms". The error is the text that fails start-up.
Result<std::shared_ptr<Library>> open_library(const std::filesystem::path& data_dir,
                                              VolumeProbe probe);
Result<std::shared_ptr<Library>> open_library(const std::filesystem::path& data_dir);

// Moves everything from the database's write-ahead log into "library.db"
// and empties the log, so the file alone holds the library. For the exit,
// which never closes the connection.
void checkpoint_library(Library& library);

}  // namespace vt::library
