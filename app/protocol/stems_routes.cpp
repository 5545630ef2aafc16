/*
 * Answers the page's stems requests by turning each one into a call on the stems cache and the
 * result into JSON or raw bytes. The handler strips the prefix, notes which stems the decks hold,
 * gathers the sha and stem name, and then matches the method and sub-path. The keys in use go
 * along with the summary, commit, cap and clear calls, so the cache knows what is loaded. The
 * engine lock is held just while those keys are copied, not during cache work.
 */
#include "app/protocol/stems_routes.h"

#include "app/http/url_decoding.h"
#include "app/protocol/answers.h"
#include "app/protocol/route_families.h"
#include "app/state.h"
#include "app/store/stems_cache.h"

namespace vt::app {

namespace {

constexpr std::string_view kPrefix = "/__desktop/stems";

ProtocolResponse unknown() { return error_response(404, "unknown stems endpoint"); }

// The body's "mb" when it is a whole number of at least 0, else 0 (which no
// offered size matches).
uint64_t cap_from_body(const nlohmann::json& body) {
  if (!body.is_object()) return 0;
  auto mb = body.find("mb");
  if (mb == body.end() || !mb->is_number_integer()) return 0;
  // The sign is tested before the conversion: -1 read as uint64_t would become
  // 18446744073709551615.
  if (!mb->is_number_unsigned() && mb->get<int64_t>() < 0) return 0;
  return mb->get<uint64_t>();
}

}  // namespace

// The result is a view into the caller's text and must not outlive it. The bare prefix gives an
// empty view, which the handler treats like "/".
std::string_view stems_sub_path(std::string_view path) {
  while (path.starts_with(kPrefix)) path.remove_prefix(kPrefix.size());
  return path;
}

std::vector<std::string> stems_in_use(const audio::AudioEngine& engine) {
  std::vector<std::string> keys;
  if (!engine.state) return keys;
  auto st = engine.lock();
  for (const auto& slot : st->deck_slots) {
    // Empty slots and decks without stems are skipped; one song on two decks gives its key twice.
    if (slot && slot->stems) keys.push_back(slot->stems->key);
  }
  return keys;
}

ProtocolResponse handle_stems_request(const AppHandle& app, ProtocolRequest request) {
  if (!app.state || !app.state->stems) return route_family_not_built(request);
  AppState& state = *app.state;
  StemsCache& cache = *state.stems;

  std::string path = request.path();
  std::string sub(stems_sub_path(path));
  auto query = parse_query_params(request.query());
  // A snapshot: a deck loaded after this point is not in it for the rest of the request.
  std::vector<std::string> in_use = stems_in_use(state.audio);

  const std::string& method = request.method;
  if (method == "GET" && (sub.empty() || sub == "/")) return json_response(200, stems_cache_summary(cache, in_use));

  nlohmann::json body = nullptr;
  // The body of "/part" is the stem's own bytes, stored as they come, so it is not parsed as JSON.
  if (method == "POST" && sub != "/part") body = lenient_json_body(request.body);
  std::string sha;
  // A sha in the query wins over one in the body, even when it is empty.
  if (auto q = query.find("sha"); q != query.end()) {
    sha = q->second;
  } else if (body.is_object() && body.contains("sha") && body["sha"].is_string()) {
    sha = body["sha"].get<std::string>();
  }
  std::string stem;
  if (auto q = query.find("stem"); q != query.end()) stem = q->second;

  // The sha is checked before the route is matched, so unknown routes
  // without a well-formed sha answer this as well.
  if (sub != "/cap" && sub != "/clear" && !is_stems_sha(sha)) return error_response(400, "Not a song's stems.");

  if (method == "GET") {
    if (sub == "/lookup") {
      auto entry = touch_stems_entry(cache, sha);
      if (!entry) return json_response(200, {{"cached", false}});
      return json_response(200, {{"cached", true}, {"entry", std::move(*entry)}});
    }
    if (sub == "/file") {
      if (!is_stem_name(stem)) return error_response(400, "No such stem.");
      auto bytes = read_stem_file(cache, sha, stem);
      if (!bytes) return error_response_owned(404, bytes.error_text());
      return bytes_response(std::move(bytes).value());
    }
    return unknown();
  }
  if (method == "POST") {
    if (sub == "/part") {
      if (!is_stem_name(stem)) return error_response(400, "No such stem.");
      auto saved = save_stem_part(cache, sha, stem, request.body);
      if (!saved) return error_response_owned(507, saved.error_text());
      return json_response(200, {{"ok", true}, {"bytes", request.body.size()}});
    }
    if (sub == "/commit") {
      // A commit without a "job" is passed on with null in its place.
      nlohmann::json job = body.is_object() && body.contains("job") ? body["job"] : nlohmann::json(nullptr);
      auto entry = commit_stems(cache, sha, job, in_use);
      if (!entry) return error_response_owned(409, entry.error_text());
      return json_response(200, {{"ok", true}, {"entry", std::move(entry).value()}});
    }
    if (sub == "/cap") {
      auto set = set_stems_cap(cache, cap_from_body(body), in_use);
      if (!set) return error_response_owned(400, set.error_text());
      return json_response(200, {{"ok", true}, {"summary", stems_cache_summary(cache, in_use)}});
    }
    if (sub == "/clear") {
      uint64_t freed = clear_stems_cache(cache, in_use);
      // Cleared in a statement of its own, so the summary built next describes the cache
      // afterwards.
      return json_response(200, {{"ok", true}, {"freed", freed}, {"summary", stems_cache_summary(cache, in_use)}});
    }
  }
  return unknown();
}

}  // namespace vt::app
