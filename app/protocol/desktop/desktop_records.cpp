/*
 * Converts between the page's JSON and typed values for the desktop routes. Single fields are read
 * from a parsed body through one shared helper, which gives nothing for a failed parse, a
 * non-object, an absent key or a wrong kind. The playback snapshot takes the raw bytes instead,
 * because it is read against a strict schema.
 */
#include "app/protocol/desktop/desktop_records.h"

#include <cstdlib>

#include "os/strict_json.h"

namespace vt::app {

namespace {

// `check` must admit only kinds that `get<T>` converts, as `get` throws on the others.
template <typename T, typename Check>
std::optional<T> member_of(const std::optional<nlohmann::json>& body, const char* name, Check check) {
  if (!body || !body->is_object()) return std::nullopt;
  auto it = body->find(name);
  if (it == body->end() || !check(*it)) return std::nullopt;
  return it->template get<T>();
}

}  // namespace

std::optional<nlohmann::json> parse_body(std::string_view body) {
  auto value = os::parse_json(body);
  if (!value) return std::nullopt;
  return std::move(value).value();
}

std::optional<std::string> url_from_body(const std::optional<nlohmann::json>& body) {
  return member_of<std::string>(body, "url", [](const nlohmann::json& v) { return v.is_string(); });
}

// Keeps at most 300 characters, counted as code points rather than bytes.
std::optional<std::string> message_from_body(const std::optional<nlohmann::json>& body) {
  auto text = member_of<std::string>(body, "msg", [](const nlohmann::json& v) { return v.is_string(); });
  if (!text) return text;
  // Count scalar values by their lead bytes; the parser has already checked UTF-8.
  size_t chars = 0;
  for (size_t i = 0; i < text->size(); ++i) {
    // Continuation bytes are skipped, so a cut falls on a lead byte and never splits a character:
    // 301 two-byte letters are cut at byte 600.
    if ((static_cast<unsigned char>((*text)[i]) & 0xC0) == 0x80) continue;
    if (chars == 300) {
      text->resize(i);
      break;
    }
    ++chars;
  }
  return text;
}

std::optional<bool> undocked_from_body(const std::optional<nlohmann::json>& body) {
  return member_of<bool>(body, "undocked", [](const nlohmann::json& v) { return v.is_boolean(); });
}

std::optional<bool> restore_from_body(const std::optional<nlohmann::json>& body) {
  return member_of<bool>(body, "restore", [](const nlohmann::json& v) { return v.is_boolean(); });
}

std::optional<PlaybackSnapshot> playback_snapshot_from_body(std::string_view body) {
  using namespace os::json_schema;
  static const Type kSnapshot = record("PlaybackSnapshot", {
                                                               required("recording", boolean()),
                                                               required("decksPlaying", u32()),
                                                           });
  // The strict reader also takes a record written as an array; this one is an object.
  const size_t first = body.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || body[first] != '{') return std::nullopt;
  auto value = os::read_strict(body, kSnapshot);
  if (!value) return std::nullopt;
  return PlaybackSnapshot{(*value)["recording"].get<bool>(), (*value)["decksPlaying"].get<uint32_t>()};
}

// Splits at the first '?': "a?b?c" gives "b?c", and "a?" gives empty text, unlike "a", which gives
// nothing.
std::optional<std::string> uri_query(std::string_view uri) {
  auto q = uri.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  return std::string(uri.substr(q + 1));
}

std::string paths_request_id(std::string_view path) {
  // Repeated prefixes are all removed, and a path without the prefix comes back whole.
  constexpr std::string_view prefix = "/__desktop/paths/";
  while (path.starts_with(prefix)) path.remove_prefix(prefix.size());
  return std::string(path);
}

nlohmann::json prefs_json(bool keep_awake, bool notifications) {
  nlohmann::json j = nlohmann::json::object();
  j["keepAwake"] = keep_awake;
  j["notifications"] = notifications;
  return j;
}

nlohmann::json session_status_json(const SessionInfo& session) {
  nlohmann::json j = nlohmann::json::object();
  auto answer = session.answer();
  // Three states: null while unanswered, then true or false.
  j["answer"] = answer == RestoreAnswer::none ? nlohmann::json(nullptr) : nlohmann::json(answer == RestoreAnswer::yes);
  j["crashed"] = session.previous.has_value();
  j["lastStarted"] = session.previous ? nlohmann::json(session.previous->started_ms) : nlohmann::json(nullptr);
  j["lastVersion"] = session.previous ? nlohmann::json(session.previous->version) : nlohmann::json(nullptr);
  return j;
}

bool desktop_spike_enabled() {
  const char* v = std::getenv("VANTZ_SPIKE");
  return v && std::string_view(v) == "1";
}

}  // namespace vt::app
