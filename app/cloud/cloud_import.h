// Which cloud songs the library holds and which stay on this PC. A drive's
// file becomes a library song without being downloaded: a tracks row on the
// provider's cloud volume (whose mount is the provider's cache folder) and a
// cloud_tracks row saying where the file lives in the drive. Keeping a song
// offline queues its download; switching that off or removing the song
// deletes its copy, except while the song is on a deck.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.h"
#include "os/result.h"
#include "vt-audio/engine/engine.h"

namespace vt::library {
class Library;
}

namespace vt::app {

struct AppState;

// One file of a drive as the page posts it.
struct CloudEntry {
  std::string id;  // the drive's id of the file
  std::string name;
  std::optional<int64_t> size;
  std::optional<std::string> modified;  // RFC 3339 date and time
  std::optional<std::string> resource_key;
  std::optional<std::string> folder;  // display path of the drive folder
};

// True for "google", "dropbox" and "microsoft", compared exactly.
bool is_cloud_provider(std::string_view provider);

// Writes the entries of one drive in one transaction, holding the library's
// lock throughout; gives the track ids written, in entry order. Entries
// without an audio extension or without a usable id (`is_cloud_file_id`)
// are skipped. A failing
// statement rolls the whole batch back, the volume included.
Result<std::vector<std::string>> import_cloud_entries(std::string_view provider, const std::vector<CloudEntry>& entries,
                                                      const std::filesystem::path& cache_dir,
                                                      library::Library& library);

struct KeepCounts {
  uint64_t changed = 0;  // ids whose offline flag update matched their row
  uint64_t queued = 0;   // ids added to the fetch queue
  uint64_t removed = 0;  // copies deleted (off only)
};

// Never fails: ids that are not cloud songs, and failed updates or
// deletions, are passed over. Starts the background fetch when ids wait.
KeepCounts keep_cloud_offline(const AppHandle& app, const std::vector<std::string>& ids, bool on);

// Deletes the songs' rows and copies (not the copy of a song on a deck);
// gives the tracks rows deleted, 0 when the delete pass met a database error.
uint64_t remove_cloud_tracks(AppState& state, const std::vector<std::string>& ids);

// The ids of the songs loaded on the decks, in deck order.
std::vector<std::string> deck_track_ids(const audio::AudioEngine& engine);

// Milliseconds since 1970 UTC of an RFC 3339 date and time; 0 when the text
// does not read. The fraction of a second is dropped.
int64_t cloud_modified_ms(std::string_view text);

// The copy's name in the provider's cache folder: the first 10 bytes of
// SHA-256 over the provider, one zero byte and the file id as sent, in hex,
// then "." and the extension.
std::string cloud_cache_name(std::string_view provider, std::string_view file_id, std::string_view ext);

}  // namespace vt::app
