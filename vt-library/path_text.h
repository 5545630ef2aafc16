// Path texts the library stores and compares. Drive-relative paths are kept
// with "/" separators whatever the platform; mounts and chosen paths may use
// "\" or "/" (both separate components), so the same rules serve drive
// letters, UNC shares and Linux mount points.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt::library {

struct PathParts {
  std::string prefix;  // a drive letter and colon ("E:"), else empty
  bool rooted = false;  // starts at a root separator
  // Components in order; empty ones and "." (except a leading one) dropped.
  std::vector<std::string> names;
};

PathParts split_path(std::string_view text);

// `path` relative to `mount`, comparing whole components, joined with "/";
// the mount itself gives "". None when `path` is not under `mount`. ".." stays
// a component and letter case is kept.
std::optional<std::string> path_relative_to_mount(std::string_view mount, std::string_view path);

// The mount followed by each non-empty "/" segment of `rel_path`, separated
// by the mount's own separator ("\" for a mount written with backslashes, else
// "/"); no separator is doubled after a mount that already ends with one.
std::string join_mount_path(std::string_view mount, std::string_view rel_path);

// The extension of a file path or name, ASCII lower case, without the dot.
// None without a last component, for "..", for a name without a "." or whose
// only "." leads it. A name ending in "." gives "".
std::optional<std::string> file_extension(std::string_view path);

// UTF-8 text of a file-name byte string, invalid sequences replaced by U+FFFD.
std::string name_text(std::string_view bytes);

}  // namespace vt::library
