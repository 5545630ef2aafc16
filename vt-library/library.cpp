#include "vt-library/library.h"

#include <chrono>
#include <system_error>

#include "os/files.h"

namespace vt::library {

int64_t now_unix_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : ms;
}

Library::Library(std::filesystem::path db_path, std::filesystem::path waveforms_dir,
                 std::unique_ptr<Connection> conn, VolumeProbe probe)
    : db_path_(std::move(db_path)),
      waveforms_dir_(std::move(waveforms_dir)),
      conn_(std::move(conn)),
      volume_probe_(std::move(probe)) {}

Result<std::shared_ptr<Library>> open_library(const std::filesystem::path& data_dir,
                                              VolumeProbe probe) {
  auto folder = data_dir / "library";
  auto db_path = folder / "library.db";
  auto waveforms = folder / "waveforms";
  std::error_code ec;
  std::filesystem::create_directories(waveforms, ec);
  if (ec) return io_error(ec);
  os::remove_interrupted_writes(waveforms);  // waveforms a kill cut short
  auto conn = open_library_db(db_path);
  if (!conn) return conn.error();
  return std::make_shared<Library>(db_path, waveforms, std::move(*conn), std::move(probe));
}

void checkpoint_library(Library& library) {
  auto conn = library.lock();
  // A short wait: a writer of another process (none, normally) is not waited
  // for at exit. What stays in the log is read back at the next start.
  (void)conn->exec("PRAGMA busy_timeout = 2000");
  (void)conn->exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

Result<std::shared_ptr<Library>> open_library(const std::filesystem::path& data_dir) {
  return open_library(data_dir, VolumeProbe(os::system_volumes()));
}

}  // namespace vt::library
