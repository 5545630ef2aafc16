// Keeps the stored drives' mounted flags and mount paths in line with the
// drives present now. The watcher polls the drive set every 2 s and refreshes
// only when drives came or went; a refresh that changed a row raises `rev`.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "os/result.h"
#include "vt-library/volume_probe.h"

namespace vt::library {

class Library;

// Marks stored drives found in `mounted` as mounted there and the others as
// absent; cloud rows and drives without a row are left alone. Gives whether
// any row changed. Takes the library's lock.
Result<bool> refresh_volume_mounts(Library& library, const std::vector<VolumeInfo>& mounted);

class DriveWatcher {
 public:
  explicit DriveWatcher(std::shared_ptr<Library> library);

  // The first refresh, made straight away; remembers the drive set.
  void start();
  // One poll: refreshes when the drive set differs from the last one seen.
  void tick();

 private:
  void refresh();
  std::shared_ptr<Library> library_;
  std::string last_;
};

// Body of the drive watcher thread: start, then sleep and tick for ever.
// `sleep` waits one poll interval; it returns false to end the loop (tests).
void drive_watch_thread(std::shared_ptr<Library> library,
                        const std::function<bool()>& sleep = {});

}  // namespace vt::library
