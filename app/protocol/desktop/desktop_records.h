// The small records the desktop routes report and the readers of their
// request bodies and query texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json_fwd.hpp>

#include "app/playback.h"
#include "app/store/session.h"

namespace vt::app {

// The body parsed as JSON; none when it is not JSON or nests too deep.
std::optional<nlohmann::json> parse_body(std::string_view body);

// Members of a parsed body; none when it is not an object holding the member
// with that type.
std::optional<std::string> url_from_body(const std::optional<nlohmann::json>& body);
// "msg", cut to its first 300 characters (not bytes).
std::optional<std::string> message_from_body(const std::optional<nlohmann::json>& body);
std::optional<bool> undocked_from_body(const std::optional<nlohmann::json>& body);
std::optional<bool> restore_from_body(const std::optional<nlohmann::json>& body);

// Exactly {"recording": bool, "decksPlaying": 0..4294967295} plus other
// members; either of the two missing, repeated or ill-typed refuses the body.
std::optional<PlaybackSnapshot> playback_snapshot_from_body(std::string_view body);

// The text after the first "?"; none without one.
std::optional<std::string> uri_query(std::string_view uri);
// The id of GET "/__desktop/paths/{id}": every leading copy of the prefix removed.
std::string paths_request_id(std::string_view path);

nlohmann::json prefs_json(bool keep_awake, bool notifications);
nlohmann::json session_status_json(const SessionInfo& session);
// The test-page flag: VANTZ_SPIKE is exactly "1".
bool desktop_spike_enabled();

}  // namespace vt::app
