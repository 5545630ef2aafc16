// The library's side of songs kept in cloud drives: a tracks row on the
// cloud volume plus one cloud_tracks row each. The cloud-song code asks which
// provider files are known, looks songs up and records local copies.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/result.h"
#include "vt-library/file_tags.h"

namespace vt::library {

class Library;

struct CloudTrackRow {
  std::string id;
  std::string provider;
  std::string file_id;
  std::optional<std::string> resource_key;
  std::string file_name;
  int64_t file_size = 0;
  bool offline = false;
  std::optional<int64_t> local_bytes;
  // The volume's last mount joined with the relative path; the relative path
  // alone when the volume has no recorded mount.
  std::filesystem::path path;
};

struct KnownCloudFile {
  std::string file_id;
  std::string track_id;
  bool offline = false;
  bool has_local = false;
};

Result<std::vector<KnownCloudFile>> cloud_known_files(Library& library, std::string_view provider);
Result<std::optional<CloudTrackRow>> cloud_track_by_id(Library& library, std::string_view id);
Result<std::vector<CloudTrackRow>> list_cloud_tracks(Library& library);

using TagReader = std::function<Result<FileTags>(const std::filesystem::path&)>;

// Records the local copy's size (refreshing the tag columns from the copy)
// or, with none, that the copy is gone. Does not raise the change counter.
Status record_cloud_fetch(Library& library, std::string_view id, std::optional<uint64_t> local_bytes,
                          const TagReader& read_tags = read_file_tags);

}  // namespace vt::library
