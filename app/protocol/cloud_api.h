// The "/__desktop/cloud" routes of the page's cloud view: the status, the
// files of a drive already in the library, adding a drive's files, keeping
// songs on this PC, removing them, and opening a drive's connect page in the
// browser. `handle_cloud_api` (route_families.h) is the entry. The routes
// never talk to a drive: the page lists drives through the web service and
// posts the chosen files here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/cloud/cloud_import.h"

namespace vt::app {

// The texts of the body's `ids` array, in order, up to the 5000th element;
// other elements are skipped, a body without such an array gives none.
std::vector<std::string> ids_from_body(const nlohmann::json& body);

// The body's `entries` read as drive files; any element that does not read
// (not an object or array, a required key missing, a wrong type) gives none.
std::vector<CloudEntry> cloud_entries_from_json(const nlohmann::json& body);

// "{origin}/api/cloud/{provider}/connect" for the three provider keys.
std::optional<std::string> cloud_connect_url(std::string_view origin, std::string_view provider);

}  // namespace vt::app
