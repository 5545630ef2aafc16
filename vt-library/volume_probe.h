// Drive identity. The library stores a drive as a row of `volumes` keyed by a
// stable volume key, and every folder and song as a path relative to that
// drive's mount, so songs survive drives that change letter or mount point.
//
// Key forms: "subst:" + target folder (a SUBST-like drive), "unc:" + share
// root (\\server\share\), "serial:" + 8 upper-case hex digits of the 32-bit
// volume serial, and "cloud:" + provider, made only by the cloud-song import.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "os/result.h"
#include "os/volumes.h"

namespace vt::library {

class Connection;

enum class VolumeKind : uint8_t { Fixed = 0, Removable = 1, Network = 2, Other = 3, Cloud = 4 };

// "fixed", "removable", "network", "other" or "cloud": the stored kind text.
const char* volume_kind_text(VolumeKind kind);

struct VolumeInfo {
  std::string volume_key;
  std::string mount;  // the drive's root as found now
  std::optional<std::string> label;
  VolumeKind kind = VolumeKind::Other;
};

// The identity of the drive at `root`, or none when the drive is of an
// unknown type or cannot be read.
std::optional<VolumeInfo> volume_info_for_root(os::Volumes& volumes, const std::string& root);

// How the library identifies drives; it never calls the drive layer itself.
class VolumeProbe {
 public:
  explicit VolumeProbe(std::shared_ptr<os::Volumes> volumes) : volumes_(std::move(volumes)) {}

  // The drive holding `path`, or none.
  std::optional<VolumeInfo> identify_volume(const std::string& path) const;
  // Every drive present and readable now, in the drive layer's order.
  std::vector<VolumeInfo> list_mounted_volumes() const;

  os::Volumes& volumes() const { return *volumes_; }

 private:
  std::shared_ptr<os::Volumes> volumes_;
};

struct ResolvedPath {
  VolumeInfo volume;
  std::string rel_path;  // "/" separators, letter case as given
};

// The drive holding `path` and the path relative to its mount; none when the
// drive cannot be identified or the path does not lie under its mount.
std::optional<ResolvedPath> resolve_volume_path(const VolumeProbe& probe, const std::string& path);

// Inserts or updates the drive's row on a connection the caller has locked
// and gives the row's id. An existing label is kept when the drive has none.
Result<int64_t> upsert_volume(Connection& conn, const VolumeInfo& info);

}  // namespace vt::library
