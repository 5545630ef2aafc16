// Whole-file reads and writes that cannot tear: a write goes to a temporary
// file in the same folder, is flushed, and is renamed over the old one, so a
// crash or a full disk leaves either the old file or the new one.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "os/result.h"

namespace vt::os {

// The file's bytes, or nothing when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

// The most a file the program keeps its state in may hold (settings, window
// places, markers, a song's stems entry): a few KiB in use. A JSON reader
// costs about twenty times a file's size, so a damaged or planted file past
// this must not be parsed at all.
inline constexpr size_t kMaxStateFileBytes = size_t(1) << 20;

// A state file's bytes, or nothing when it cannot be read. A file larger than
// `max_bytes` is not read: it gives the empty text, which no state file
// accepts, so its reader takes it as broken (its defaults, as for a file that
// does not parse).
std::optional<std::string> read_state_file(const std::filesystem::path& path,
                                           size_t max_bytes = kMaxStateFileBytes);

// Replaces `path` whole with `bytes`. The error text is the system's.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// Replaces the program file at `path` the same way, keeping its permission
// bits, so a copy still running goes on from the old file and the next start
// finds the new one whole.
Status replace_executable(const std::filesystem::path& path, std::string_view bytes);

// Removes what a `replace_executable` of `path` cut short left beside it (a
// process killed while writing the new file): files named like `path` with
// ".tmp-" and twelve hexadecimal digits. One still being written is kept: the
// writer holds a lock on it until it is renamed.
void remove_interrupted_replacements(const std::filesystem::path& path);

// Removes what `write_file_atomic` calls cut short in `folder` (a process
// killed while writing): its files named anything followed by ".tmp-" and
// twelve hexadecimal digits. For a folder no one writes to meanwhile.
void remove_interrupted_writes(const std::filesystem::path& folder);

// Adds `bytes` at the end of `path` in one write, creating the file when
// missing (a log line). The error text is the system's.
Status append_to_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace vt::os
