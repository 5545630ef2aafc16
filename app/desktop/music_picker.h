// The Add-music dialog: one dialog that adds either the songs selected
// ("Add selected songs") or the whole folder open in it ("Add this folder").
// Shown by the desktop shell on its loop thread while the caller waits.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/app_handle.h"

namespace vt::app {

inline constexpr const char* kAddMusicTitle = "Add music: open a folder to see its songs, then click Add this folder";

struct MusicPick {
  enum class Kind { folder, files, cancelled };
  Kind kind = Kind::cancelled;
  std::filesystem::path folder;              // folder
  std::vector<std::filesystem::path> files;  // files, in the dialog's order
};

struct MusicPickError {
  int code = 0;
  std::string text;
};

// The pick, or the error that kept the dialog from answering.
struct MusicPickOutcome {
  std::optional<MusicPick> pick;
  MusicPickError error;
};

// `patterns`: the "Music files" filter, "*.ext" joined by ";". `remember_place`:
// the dialog opens where the last one of this run ended. Blocks until the
// dialog closes; never call it on the shell's loop thread.
MusicPickOutcome pick_music(const AppHandle& app, const std::string& patterns, bool remember_place);

}  // namespace vt::app
