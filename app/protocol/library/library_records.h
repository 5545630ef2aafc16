// The library's records as the page reads them: songs, the library status
// polled while the library view is open, the analysis body the page posts,
// and the two failure answers of the library routes.
#pragma once

#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/protocol/request.h"
#include "os/result.h"
#include "vt-library/track.h"
#include "vt-library/waveform_store.h"

namespace vt::library {
class Library;
}

namespace vt::app {

struct AppState;

// One track record per song, in order.
nlohmann::json tracks_to_json(const std::vector<library::Track>& tracks);

// {"rev", "folders", "tracks", "scan", "queued", "formats"}: a snapshot made of
// separate short reads, so its parts may come from slightly different moments
// of a running scan. Failed reads give zero counts and no folders.
nlohmann::json library_status_json(library::Library& library);
nlohmann::json library_status_json(AppState& state);

// The analysis body, read strictly: one JSON object (or an array of the six
// values in order), known keys at most once and of their kinds, other keys
// ignored. The error is the reader's text with its position.
Result<library::AnalysisUpdate> parse_analysis_update(std::string_view body);

// 400 {"error": the reader's text}.
ProtocolResponse json_body_error_response(const Error& error);
// {"error": the library's text} with `status`.
ProtocolResponse library_error_response(int status, const Error& error);

}  // namespace vt::app
