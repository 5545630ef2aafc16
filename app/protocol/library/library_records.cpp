/*
 * Turns library data into the JSON the page reads, and the analysis the page posts into an update
 * the library can store. The status is put together from separate reads, and a failed count or
 * folder read leaves its part empty without failing the whole. The two error helpers wrap an
 * error's text in an answer, so the calling route decides the status by the helper and number it
 * picks.
 */
#include "app/protocol/library/library_records.h"

#include "app/protocol/answers.h"
#include "app/state.h"
#include "os/strict_json.h"
#include "vt-library/library.h"
#include "vt-library/library_folders.h"
#include "vt-library/scan.h"

namespace vt::app {

using nlohmann::json;

json tracks_to_json(const std::vector<library::Track>& tracks) {
  json rows = json::array();
  for (const auto& t : tracks) rows.push_back(library::track_json(t));
  return rows;
}

json library_status_json(library::Library& library) {
  // The scan's state first: a scan says "done" only after its last batch is
  // committed, so counts read after a "done" include that batch.
  json scan = library::scan_snapshot_json(library::scan_status_snapshot(library.scan_state()));
  library::TrackCounts counts;
  // On failure the counts keep their starting values and the status still goes out.
  if (auto c = library::track_counts(library)) counts = *c;

  json folders = json::array();
  if (auto roots = library::list_roots(library)) {
    for (const auto& r : *roots) folders.push_back(library::root_json(r));
  }
  json queued = json::array();
  {
    // The lock lasts for this block alone, so other users of the queue wait for no more than the
    // copying of its ids.
    std::lock_guard lock(library.scan_queue_mu);
    for (int64_t id : library.scan_queue) queued.push_back(id);
  }

  json status = json::object();
  status["rev"] = library.rev();
  status["folders"] = std::move(folders);
  status["tracks"] = {{"total", counts.total}, {"available", counts.available}, {"withBpm", counts.with_bpm}};
  status["scan"] = std::move(scan);
  status["queued"] = std::move(queued);
  // Elements that are pairs starting with a string make this a JSON object, while the inner lists
  // of plain strings become arrays. "wma" is scanned but not listed as playable. The scanned list
  // repeats kScannedExtensions of the add routes, so the two must change together.
  status["formats"] = {
      {"scanned", {"mp3", "wav", "flac", "aif", "aiff", "m4a", "mp4", "aac", "ogg", "oga", "opus", "wma"}},
      {"playable", {"mp3", "wav", "flac", "m4a", "mp4", "aac", "ogg", "oga", "opus", "aif", "aiff"}},
  };
  return status;
}

json library_status_json(AppState& state) { return library_status_json(*state.library); }

Result<library::AnalysisUpdate> parse_analysis_update(std::string_view body) {
  using namespace os::json_schema;
  // Built on the first call and reused by later ones. The order of the fields matters, because an
  // array body is matched to them by position.
  static const Type kAnalysisUpdate = record("AnalysisUpdate", {
                                                                   optional("bpm", nullable(f64())),
                                                                   optional("firstBeatSec", nullable(f64())),
                                                                   optional("confidence", nullable(f64())),
                                                                   optional("analysisVersion", nullable(string())),
                                                                   optional("key", nullable(string())),
                                                                   optional("grid", any()),
                                                               });
  auto value = os::read_strict(body, kAnalysisUpdate);
  if (!value) return value.error();
  return library::analysis_update_from_json(*value);
}

ProtocolResponse json_body_error_response(const Error& error) { return error_response(400, error.text); }

ProtocolResponse library_error_response(int status, const Error& error) { return error_response(status, error.text); }

}  // namespace vt::app
