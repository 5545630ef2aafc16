// The depth-first walk of a chosen folder for the scanner: every entry below
// it in name order, each with its type and, for files, the size and write
// time read while listing; directories it cannot list come back as error
// entries and the walk goes on. Symbolic links are reported, never followed.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vt-library/path_text.h"
#include "vt-library/track_writer.h"

namespace vt::library {

enum class WalkEntryType { Directory, Symlink, File, Other, Error };

struct WalkEntry {
  WalkEntryType type = WalkEntryType::Other;
  std::filesystem::path path;  // for an error: the path it concerns, empty when unknown
  int depth = 0;               // 1 for the folder's own children
  std::optional<FileFacts> facts;  // files only; none when their metadata could not be read
  std::string error;           // the walk error's text (error entries, or a file without facts)
};

struct WalkHooks {
  // Whether to enter a directory found at `depth` with the given name.
  std::function<bool(std::string_view name, int depth)> enter;
  // Called for every entry; false stops the walk.
  std::function<bool(const WalkEntry&)> visit;
};

// Walks `root` (entered whatever its name). Gives false when a visit stopped it.
bool walk_folder(const std::filesystem::path& root, const WalkHooks& hooks);

// The walker's text for a failure on `path`: "IO error for operation on ",
// the path, ": " and the system's text; the system's text alone without a path.
std::string walk_error_text(const std::filesystem::path& path, const std::error_code& ec);

}  // namespace vt::library
