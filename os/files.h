// Whole-file reads and writes that cannot tear: a write goes to a temporary
// file in the same folder, is flushed, and is renamed over the old one, so a
// crash or a full disk leaves either the old file or the new one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "os/result.h"

namespace vt::os {

// The file's bytes, or nothing when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

// Replaces `path` whole with `bytes`. The error text is the system's.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// Replaces the program file at `path` the same way, keeping its permission
// bits, so a copy still running goes on from the old file and the next start
// finds the new one whole.
Status replace_executable(const std::filesystem::path& path, std::string_view bytes);

// Adds `bytes` at the end of `path` in one write, creating the file when
// missing (a log line). The error text is the system's.
Status append_to_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace vt::os
