/*
 * Turns the caller's filter patterns into dialog options, shows the shell's dialog and waits for
 * its answer. The answer then becomes either a pick (folder, files or cancelled) or an error with
 * its code and text, never both.
 */
#include "app/desktop/music_picker.h"

#include "app/desktop/dialog_wait.h"
#include "app/desktop/main_window.h"
#include "os/paths.h"
#include "os/shell.h"

namespace vt::app {
namespace {

// "*.mp3;*.wav" as the extensions "mp3", "wav".
std::vector<std::string> extensions_of(const std::string& patterns) {
  std::vector<std::string> out;
  size_t start = 0;
  // For "*.mp3;*.wav" the first round ends at 5 and the next starts at 6; there no ";" is left, so
  // the end becomes the size, 11, and start = 12 stops the loop. Empty pieces, as in "*.mp3;;",
  // are skipped.
  while (start <= patterns.size()) {
    size_t end = patterns.find(';', start);
    if (end == std::string::npos) end = patterns.size();
    std::string one = patterns.substr(start, end - start);
    if (one.starts_with("*.")) one.erase(0, 2);
    if (!one.empty()) out.push_back(one);
    start = end + 1;
  }
  return out;
}

MusicPickOutcome failed(std::string text, int code = 0) {
  MusicPickOutcome out;
  // `pick` stays empty, which is what tells a failure from a cancelled dialog.
  out.error = {code, std::move(text)};
  return out;
}

}  // namespace

MusicPickOutcome pick_music(const AppHandle& app, const std::string& patterns, bool remember_place) {
  if (!app.shell) return failed("the Add music window could not be opened");
  os::MusicDialogOptions options;
  options.title = kAddMusicTitle;
  options.filters = {{"Music files", extensions_of(patterns)}, {"All files", {"*"}}};
  options.accept_label = "Add selected songs";
  options.folder_button = "Add this folder";
  options.remember_place = remember_place;
  std::error_code ec;
  std::filesystem::path music = os::music_dir();
  // The error_code form does not throw, so a missing or unreadable music folder just leaves the
  // start folder unset.
  if (std::filesystem::is_directory(music, ec)) options.start_folder = music;
  if (get_webview_window(app, kMainWindowLabel)) options.owner_label = kMainWindowLabel;

  os::MusicDialogAnswer dropped;  // the loop ended before the dialog answered
  dropped.kind = os::MusicDialogAnswer::Kind::failed;
  dropped.error = "the Add music window could not be opened";
  os::MusicDialogAnswer got = await_dialog<os::MusicDialogAnswer>(
      [&](os::MusicDialogDone done) { app.shell->pick_music(std::move(options), std::move(done)); }, dropped);
  MusicPick pick;
  switch (got.kind) {
    case os::MusicDialogAnswer::Kind::failed:
      return failed(got.error, got.code);
    case os::MusicDialogAnswer::Kind::folder:
      pick.kind = MusicPick::Kind::folder;
      pick.folder = got.folder;
      break;
    case os::MusicDialogAnswer::Kind::files:
      pick.kind = MusicPick::Kind::files;
      pick.files = got.files;
      break;
    case os::MusicDialogAnswer::Kind::cancelled:
      // The pick keeps its default kind, cancelled, and goes out as a normal outcome.
      break;
  }
  MusicPickOutcome out;
  out.pick = std::move(pick);
  return out;
}

}  // namespace vt::app
