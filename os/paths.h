// Well-known folders, after the XDG base-directory rules.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace vt::os {

// $XDG_DATA_HOME, else $HOME/.local/share.
std::filesystem::path local_app_data_dir();
// XDG_MUSIC_DIR from $XDG_CONFIG_HOME/user-dirs.dirs, else $HOME/Music.
std::filesystem::path music_dir();
// XDG_DOCUMENTS_DIR from the same file, else $HOME/Documents.
std::filesystem::path documents_dir();
// XDG_DOWNLOAD_DIR from the same file, else $HOME/Downloads.
std::filesystem::path downloads_dir();
// A new empty file in `dir` for a download a page names `suggested`, never
// over an existing file: "x.json", else "x (1).json" beside it, and so on.
// The name keeps only its last component; a name of dots or nothing reads
// "download". Created here (exclusively), so two downloads never pick one
// name; empty when the folder cannot take a file.
std::optional<std::filesystem::path> reserve_download_file(const std::filesystem::path& dir, std::string_view suggested);
// $XDG_RUNTIME_DIR, else a private folder under the temporary folder.
std::filesystem::path runtime_dir();
// $HOME, else the password database's entry.
std::filesystem::path home_dir();

}  // namespace vt::os
