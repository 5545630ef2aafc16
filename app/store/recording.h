// What the recording routes use around the recorder: the recordings folder
// and its settings file "recording.json", the recording info the page polls,
// the folder choice, the safe file stem of a typed name, and the page's
// access to recorded files (byte ranges, MP3 pieces written next to a WAV,
// reveal in the file manager). Only the files listed in the recorder's status
// may be touched. Failures are the user's sentences; the routes give them
// their statuses.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "os/result.h"
#include "vt-audio/engine/engine.h"
#include "vt-audio/recorder/recorder_status.h"

namespace vt::os {
class Shell;
}

namespace vt::app {

struct AppState;

inline constexpr const char* kRecordingSettingsFile = "recording.json";

struct RecordingsFolder {
  std::filesystem::path path;
  bool is_default = false;
};

// The Music folder, "Vantz Tolve", "Recordings".
std::filesystem::path default_recordings_folder(const std::filesystem::path& data_dir);
// The folder set in "recording.json" ({"folder": path}), else the default;
// read now. A file that is not such an object (broken, nested deeper than the
// JSON reader's limit, another shape) means the default and is not repaired.
RecordingsFolder read_recordings_folder(const std::filesystem::path& data_dir);

// "recording.json" of a data folder, kept once its bytes have been read: the
// page asks for the recording info twice a second while it records, and
// nothing but this program writes the file. Safe from any thread.
class RecordingSettings {
 public:
  explicit RecordingSettings(std::filesystem::path data_dir);

  const std::filesystem::path& data_dir() const { return data_dir_; }
  RecordingsFolder folder() const;
  // Writes {"folder": path or null} and keeps it; the error is the system's text.
  Status save(const std::optional<std::filesystem::path>& folder);

 private:
  std::filesystem::path data_dir_;
  mutable std::mutex mu_;
  mutable std::optional<RecordingsFolder> kept_;
};

// Free bytes for the folder, or for its nearest existing ancestor when it
// does not exist yet; nothing when the volume cannot be asked.
std::optional<uint64_t> recordings_free_bytes(const std::filesystem::path& folder);

// {status, folder, isDefault, defaultFolder, freeBytes}
nlohmann::json recording_info_json(const RecordingSettings& settings, const audio::AudioEngine& engine);

nlohmann::json recording_status_to_json(const audio::RecorderStatus& status);

// Asks the user for a folder; nothing when the dialog was cancelled. The
// callback may run on any thread.
using FolderPicker = std::function<void(const std::string& title, const std::optional<std::filesystem::path>& start,
                                        std::function<void(std::optional<std::filesystem::path>)> done)>;
// Shows the folder dialog, opened on the current recordings folder when it
// exists, and waits for its answer; nothing when it was cancelled, went
// without answering or there is no dialog.
std::optional<std::filesystem::path> ask_for_recordings_folder(const RecordingSettings& settings,
                                                               const FolderPicker& pick);
// Makes the folder (with its parents) and proves a file can be written in
// it; the error is the sentence why the folder can't be used.
Status check_recordings_folder(const std::filesystem::path& folder);

// Any typed text to a safe, non-empty file stem of at most 120 characters.
std::string sanitize_recording_name(std::string_view name);

// The listed recorded file equal byte for byte to `path`, or nothing.
std::optional<std::string> find_recorded_file(const audio::AudioEngine& engine, const std::string& path);

// Up to `length` bytes from `offset`; fewer at the end of the file.
Result<std::string> read_recorded_range(const std::filesystem::path& path, uint64_t offset, uint64_t length);

// The same path with "mp3" in place of a "wav" extension (any case); nothing otherwise.
std::optional<std::filesystem::path> mp3_path_for(const std::optional<std::string>& recorded);

// Stores one MP3 piece at `offset` (0 starts the file afresh; any other
// offset must be the file's current size). Answers the new end.
Result<uint64_t> append_mp3_piece(uint64_t offset, const std::filesystem::path& mp3, std::string_view piece);

// Shows `file` in the file manager when it is still a recorded file that
// exists, else opens the recordings folder (made first when missing).
Status reveal_recording(const audio::AudioEngine& engine, const std::optional<std::string>& file,
                        const std::filesystem::path& folder);

}  // namespace vt::app
