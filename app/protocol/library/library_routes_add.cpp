// Adding music from the page: files or a folder the user dropped (only paths
// a drop granted are taken from the page), or what the user picks in the
// Add-music window or the plain file and folder dialogs (taken as picked).
#include <filesystem>
#include <future>
#include <stdexcept>

#include "app/bridge/dropped_paths.h"
#include "app/desktop/dialog_wait.h"
#include "app/desktop/music_picker.h"
#include "app/protocol/library/library_records.h"
#include "app/protocol/answers.h"
#include "app/protocol/library/library_routes.h"
#include "app/runtime.h"
#include "app/state.h"
#include "os/paths.h"
#include "os/shell.h"
#include "os/thread.h"
#include "vt-library/library.h"
#include "vt-library/library_folders.h"
#include "vt-library/scan_walker.h"
#include "vt-library/track.h"

namespace vt::app {

namespace {

using nlohmann::json;

// The extensions the scanner and the file add accept, in the dialogs' order.
const std::vector<std::string> kScannedExtensions = {"mp3", "wav", "flac", "aif", "aiff", "m4a",
                                                     "mp4", "aac", "ogg", "oga", "opus", "wma"};

// With no record of dropped paths nothing counts as granted, so each path the page names is then
// refused.
bool path_granted(AppState& state, const std::string& path) {
  return state.dropped_paths && is_granted_path(*state.dropped_paths, path);
}

// An empty label stands for no owner, used when there is no shell or it has no "main" window.
std::string owner_label(const AppHandle& app) {
  return app.shell && app.shell->window("main") ? std::string("main") : std::string();
}

std::vector<std::string> pick_music_files(const AppHandle& app) {
  if (!app.shell) return {};
  os::FileDialogOptions options;
  options.title = "Add music files";
  options.filters = {{"Music", kScannedExtensions}};
  options.owner_label = owner_label(app);
  // The callback moves options out of this function, so it can be run just once. An empty list is
  // the fallback answer, which post_files_add reports as cancelled.
  auto chosen = await_dialog<std::vector<std::filesystem::path>>(
      [&](os::FilesDialogDone done) { app.shell->pick_files(std::move(options), std::move(done)); }, {});
  std::vector<std::string> paths;
  for (const auto& p : chosen) paths.push_back(p.string());
  return paths;
}

std::optional<std::filesystem::path> pick_music_folder(const AppHandle& app) {
  if (!app.shell) return std::nullopt;
  os::FolderDialogOptions options;
  options.title = "Choose a music folder";
  options.owner_label = owner_label(app);
  // Without a folder GTK opens on its recent files, where no folder can be chosen.
  std::error_code ec;
  std::filesystem::path music = os::music_dir();
  // The error code form of is_directory does not throw, so a music folder that is missing or
  // cannot be checked falls back to the home folder.
  options.start_folder = std::filesystem::is_directory(music, ec) ? music : os::home_dir();
  return await_dialog<std::optional<std::filesystem::path>>(
      [&](os::FolderDialogDone done) { app.shell->pick_folder(std::move(options), std::move(done)); },
      std::nullopt);
}

// The Add-music window on a thread of its own, waited for.
MusicPickOutcome add_music_dialog_task(const AppHandle& app) {
  // Joins the extensions into one pattern, with a semicolon before each but the first:
  // "*.mp3;*.wav;*.flac" and so on.
  std::string pattern;
  for (const auto& ext : kScannedExtensions) {
    if (!pattern.empty()) pattern += ';';
    pattern += "*." + ext;
  }
  MusicPickOutcome choice;
  // The lambda writes to choice by reference, which works because the thread is joined before
  // choice is read.
  auto ran = os::run_joined({}, [&] {
    try {
      choice = pick_music(app, pattern, true);
    } catch (...) {
      // Starting from a fresh outcome drops anything half filled in. With a text but no pick, it
      // makes post_folders_add fall back to the plain folder dialog.
      choice = MusicPickOutcome{};
      choice.error.text = "the Add music window could not be opened";
    }
  });
  // Without its thread the window task fails, which the route takes as a cancel.
  if (!ran) throw std::runtime_error(ran.error_text());
  return choice;
}

ProtocolResponse cancelled() { return json_response(200, {{"cancelled", true}}); }

// Shared by both add routes. Once the files are added the answer stays "ok", and a failed lookup
// afterwards just leaves "tracks" empty.
ProtocolResponse files_added_answer(library::Library& lib, const std::vector<std::string>& paths, bool with_mode) {
  auto ids = library::add_files(lib, paths);
  if (!ids) return library_error_response(400, ids.error());
  auto tracks = library::tracks_by_ids(lib, *ids);
  json answer = json::object();
  answer["ok"] = true;
  answer["tracks"] = tracks ? tracks_to_json(*tracks) : json::array();
  // Paths that gave no id count as skipped: 5 paths and 3 ids give 2. Both sizes are made signed
  // first, so the difference cannot wrap around.
  answer["skipped"] = int64_t(paths.size()) - int64_t(ids->size());
  // The folder route can end in files or a folder, so its answers name which; the file route needs
  // no such mark.
  if (with_mode) answer["mode"] = "files";
  return json_response(200, answer);
}

ProtocolResponse folder_added_answer(const std::shared_ptr<library::Library>& lib, const std::string& path) {
  auto id = library::add_library_folder(lib, path);
  if (!id) return library_error_response(400, id.error());
  json answer = json::object();
  answer["ok"] = true;
  answer["mode"] = "folder";
  answer["folderId"] = *id;
  answer["path"] = library::name_text(path);
  // Read after the folder is added, so the page gets the new state of the library without asking
  // again.
  answer["status"] = library_status_json(*lib);
  return json_response(200, answer);
}

}  // namespace

// The state and its library must be set; handle_library_api checks both before calling. A "paths"
// array, even an empty one, means no dialog is opened, and anything else in its place opens the
// file dialog.
ProtocolResponse post_files_add(const AppHandle& app, const json& body) {
  AppState& state = *app.state;
  std::vector<std::string> paths;
  const json* given = nullptr;
  if (body.is_object()) {
    auto it = body.find("paths");
    if (it != body.end() && it->is_array()) given = &*it;
  }
  if (given) {
    for (const auto& v : *given) {
      if (!v.is_string()) continue;
      paths.push_back(v.get<std::string>());
      // Checked while the list is gathered and before anything is added, so one path without a
      // grant refuses the whole request and leaves the library unchanged.
      if (!path_granted(state, paths.back())) return error_response(403, "Only files you choose or drop can be added.");
    }
  } else {
    paths = pick_music_files(app);
  }
  if (paths.empty()) return json_response(200, {{"cancelled", true}, {"tracks", json::array()}});
  return files_added_answer(*state.library, paths, false);
}

ProtocolResponse post_folders_add(const AppHandle& app, const json& body) {
  AppState& state = *app.state;
  if (body.is_object()) {
    auto it = body.find("path");
    // A "path" that is missing or not a string is treated as no path, and the user is asked
    // through the Add-music window.
    if (it != body.end() && it->is_string()) {
      std::string path = it->get<std::string>();
      if (!path_granted(state, path)) return error_response(403, "Only folders you choose or drop can be added.");
      return folder_added_answer(state.library, path);
    }
  }

  MusicPickOutcome choice;
  try {
    if (app.runtime) {
      // The task takes its own copy of the handle. get() waits for the window and throws again if
      // its thread could not start, which the catch below answers as cancelled.
      choice = app.runtime->run_blocking([app] { return add_music_dialog_task(app); }).get();
    } else {
      choice = add_music_dialog_task(app);
    }
  } catch (...) {
    return cancelled();
  }

  if (choice.pick) {
    // Each kind returns from the switch, so the folder dialog below is reached when there is no
    // pick, not after the user cancels.
    const MusicPick& pick = *choice.pick;
    switch (pick.kind) {
      case MusicPick::Kind::cancelled:
        return cancelled();
      case MusicPick::Kind::files: {
        if (pick.files.empty()) return cancelled();
        std::vector<std::string> paths;
        // Paths the user picked here skip the grant check, which applies to paths sent by the
        // page.
        for (const auto& p : pick.files) paths.push_back(p.string());
        return files_added_answer(*state.library, paths, true);
      }
      case MusicPick::Kind::folder:
        return folder_added_answer(state.library, pick.folder.string());
    }
  }
  // The Add-music window failed (its text is choice.error): the plain folder dialog instead.
  auto folder = pick_music_folder(app);
  // Also the way out when there is no shell to show a dialog.
  if (!folder) return cancelled();
  return folder_added_answer(state.library, folder->string());
}

}  // namespace vt::app
