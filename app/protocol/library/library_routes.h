// The page's library bridge under "/__desktop/library": status, browse and
// search, song lookups, the background analysis and waveforms, adding files
// and folders, removing and rescanning folders, and the scan's pause, resume
// and cancel. The readers below are how these routes take their input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "app/app_handle.h"
#include "app/protocol/request.h"
#include "vt-library/search.h"

namespace vt::app {

// The path with every leading "/__desktop/library" removed.
std::string_view library_sub_path(std::string_view path);

// The decoded value of the first form pair of `query` named exactly `name`.
std::optional<std::string> query_value(std::string_view query, std::string_view name);

// Decimal text with an optional sign and at least one digit, nothing else,
// within the signed 64-bit range.
std::optional<int64_t> whole_number_text(std::string_view text);
// A JSON integer member that fits a signed 64-bit integer.
std::optional<int64_t> whole_number_member(const nlohmann::json& body, const char* key);

// The search the query asks for, each parameter with its default.
library::SearchRequest search_request_from_query(std::string_view query);

// POST "/files/add" and "/folders/add".
ProtocolResponse post_files_add(const AppHandle& app, const nlohmann::json& body);
ProtocolResponse post_folders_add(const AppHandle& app, const nlohmann::json& body);

}  // namespace vt::app
