// Changes to what the library holds that the page asks for directly: a chosen
// folder becomes a library folder (merging the library folders inside it), a
// list of chosen files becomes songs that belong to no folder, and a library
// folder is taken out again with its songs and their waveforms. The music
// files themselves are never touched.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "os/result.h"
#include "vt-library/cloud_tracks.h"

namespace vt::library {

class Library;

// Adds the folder at `path` as a library folder: refused when it is, or lies
// inside, a library folder of its drive, or when the path takes a ".." step; library folders inside it are merged
// into it (their songs move to it, their rows go). The drive row, the new
// folder and the merge are one transaction, so a database failure part-way
// leaves the library as it was; a refused folder still records its drive as
// seen now. Raises the change counter and queues the new folder's scan.
// Gives the new folder's id.
Result<int64_t> add_library_folder(const std::shared_ptr<Library>& library, const std::string& path);

// Adds each path that is a music file on an identifiable drive as a song of
// no folder (a song already in the library keeps its folder); other paths,
// and paths with a ".." step, are skipped. Gives the ids of the songs added, in order, repeats kept. A
// failure stops the run: the songs already stored stay, the ids are lost and
// the change counter is not raised.
Result<std::vector<std::string>> add_files(Library& library, const std::vector<std::string>& paths,
                                           const TagReader& read_tags = read_file_tags);

inline constexpr const char* kFolderStillScanning =
    "That folder is still being scanned. Try removing it again in a moment.";

// How long a removal waits for a running scan of the folder to stop.
inline constexpr std::chrono::milliseconds kRemoveScanWait{5000};

// Takes the folder out of the scan queue and, when it is being scanned, asks
// that scan to stop and waits up to `wait` for it (refused with
// kFolderStillScanning when it has not stopped). Then deletes the folder's
// songs, the folder and the songs' waveform files, and raises the change
// counter. Gives the number of songs removed; an id that is no folder removes
// nothing and still counts as a change.
Result<int64_t> remove_root(Library& library, int64_t root_id,
                            std::chrono::milliseconds wait = kRemoveScanWait);

struct TrackCounts {
  int64_t total = 0;      // every song, cloud songs included
  int64_t available = 0;  // not missing, on a mounted drive
  int64_t with_bpm = 0;   // an analysed or tagged tempo
};

// One grouped pass over the songs, under the library's lock.
Result<TrackCounts> track_counts(Library& library);

}  // namespace vt::library
