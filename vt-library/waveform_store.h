// What the page's own analysis leaves with the library: tempo, beat grid and
// key in the song's row, and the drawn waveform in a file of the waveform
// folder whose name changes with the song's file, so a stale one is never
// served.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "os/result.h"

namespace vt::library {

class Library;

inline constexpr size_t kMaxWaveformBytes = 2 * 1024 * 1024;

// Extensions the page can decode for analysis, in the order the query lists them.
inline constexpr const char* kAnalysableExtensions[] = {"mp3", "wav", "flac", "m4a", "mp4", "aac",
                                                        "ogg", "oga", "opus", "aif", "aiff"};

// One posted analysis result; absent and null members keep the stored value.
struct AnalysisUpdate {
  std::optional<double> bpm;  // only a value above 0 is stored
  std::optional<double> first_beat_sec;
  std::optional<double> confidence;
  std::optional<std::string> analysis_version;
  std::optional<std::string> key;
  std::optional<nlohmann::json> grid;  // stored as compact JSON text unless null
};

// Reads the page's body: an object whose members "bpm", "firstBeatSec",
// "confidence" (numbers), "analysisVersion", "key" (strings) and "grid" (any)
// may each be absent or null; other members are ignored.
Result<AnalysisUpdate> analysis_update_from_json(const nlohmann::json& body);

// Songs never analysed that are readable, on a mounted drive, of a type the
// page decodes and (for cloud songs) copied locally; newest first. A negative
// limit means no limit.
Result<std::vector<std::string>> unanalyzed_track_ids(Library& library, int64_t limit);

// False when no song has the id.
Result<bool> store_analysis(Library& library, std::string_view id, const AnalysisUpdate& update);

// The id, the file size and write time in hex, then "-wf1-512.json".
std::string waveform_name(std::string_view id, int64_t file_size, int64_t mtime_ms);
Result<std::optional<std::string>> waveform_ref_for(Library& library, std::string_view id);
std::filesystem::path waveform_path(const Library& library, std::string_view name);

// The stored waveform of the song's current file, else none.
Result<std::optional<std::string>> read_waveform(Library& library, std::string_view id);

// False when no song has the id. The file is replaced whole (a failed write
// leaves the old one), then the row names it, then an older file is removed.
Result<bool> store_waveform(Library& library, std::string_view id, std::string_view bytes);

}  // namespace vt::library
