// Well-known folders, after the XDG base-directory rules.
#pragma once

#include <filesystem>

namespace vt::os {

// $XDG_DATA_HOME, else $HOME/.local/share.
std::filesystem::path local_app_data_dir();
// XDG_MUSIC_DIR from $XDG_CONFIG_HOME/user-dirs.dirs, else $HOME/Music.
std::filesystem::path music_dir();
// XDG_DOCUMENTS_DIR from the same file, else $HOME/Documents.
std::filesystem::path documents_dir();
// $XDG_RUNTIME_DIR, else a private folder under the temporary folder.
std::filesystem::path runtime_dir();
// $HOME, else the password database's entry.
std::filesystem::path home_dir();

}  // namespace vt::os
