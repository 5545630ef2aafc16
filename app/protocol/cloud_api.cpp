/*
 * Answers the page's cloud requests: the entry at the bottom cuts the common prefix off the path,
 * parses a POST body once and picks a handler by method and remainder. Handlers look fields up
 * through one helper that turns whatever is absent into null, so odd shapes end in defaults or
 * empty lists, while an unknown drive is refused with 400. Adding files is the longest path:
 * entries are read strictly, imported, the library's revision is raised, the songs are kept
 * offline if asked, and the tracks are read back for the answer.
 */
#include "app/protocol/cloud_api.h"

#include <exception>
#include <map>

#include <nlohmann/json.hpp>

#include "app/cloud/cloud_fetch.h"
#include "app/cloud/cloud_status.h"
#include "app/desktop/links.h"
#include "app/protocol/answers.h"
#include "app/protocol/library/library_records.h"
#include "app/protocol/route_families.h"
#include "app/runtime.h"
#include "app/state.h"
#include "os/strict_json.h"
#include "vt-library/cloud_tracks.h"
#include "vt-library/track.h"

namespace vt::app {

namespace {

using json = nlohmann::json;

constexpr std::string_view kPrefix = "/__desktop/cloud";
constexpr size_t kMaxIds = 5000;
constexpr const char* kUnknownDrive = "Not a cloud drive the app knows.";

// The reference points into `body` or at a shared null, so it must not outlive `body`.
const json& body_key(const json& body, const char* key) {
  static const json kNull;
  if (!body.is_object()) return kNull;
  auto it = body.find(key);
  return it == body.end() ? kNull : *it;
}

// Takes only null or text, as `get` throws on other kinds; the strict reader has ensured that
// before this is called.
std::optional<std::string> opt_text(const json& value) {
  if (value.is_null()) return std::nullopt;
  return value.get<std::string>();
}

json keep_json(const KeepCounts& c) {
  return {{"ok", true}, {"changed", c.changed}, {"queued", c.queued}, {"removed", c.removed}};
}

// A missing provider is looked up as empty text, and a failed lookup answers with an empty `files`
// object rather than an error.
ProtocolResponse known_route(AppState& state, const ProtocolRequest& request) {
  const std::string provider = query_param(request_query_map(request), "provider").value_or("");
  json files = json::object();  // a std::map: keys in ascending byte order
  if (auto known = library::cloud_known_files(*state.library, provider)) {
    for (const auto& f : *known)
      files[f.file_id] = {{"id", f.track_id}, {"offline", f.offline}, {"local", f.has_local}};
  }
  return json_ok_response({{"provider", provider}, {"files", std::move(files)}});
}

ProtocolResponse add_route(const AppHandle& app, const json& body) {
  AppState& state = *app.state;
  const json& provider = body_key(body, "provider");
  // The kind is tested first because `get_ref` throws on a value that is not text.
  if (!provider.is_string() || !is_cloud_provider(provider.get_ref<const std::string&>()))
    return error_response(400, kUnknownDrive);
  const std::string key = provider.get<std::string>();
  const std::vector<CloudEntry> entries = cloud_entries_from_json(body);

  // The request already runs on the blocking pool: the import runs right
  // here, so a full pool never waits on itself, and runs to its end whether
  // or not anyone still waits for the answer.
  std::optional<Result<std::vector<std::string>>> imported;
  // Failures come in two forms: an exception is answered with 500 here, an error the import
  // returns with 400 below. The optional lets the result be built inside the try and read after
  // it.
  try {
    imported.emplace(import_cloud_entries(key, entries, cloud_cache_root(state.data_dir), *state.library));
  } catch (...) {
    return error_response_owned(500, Runtime::failure_text(std::current_exception()));
  }
  if (!*imported) return error_response_owned(400, imported->error_text());
  const std::vector<std::string>& ids = imported->value();

  state.library->bump_rev();
  json kept = nullptr;
  // Only a literal true asks for offline copies; 1 or "true" leaves `kept` null.
  if (body_key(body, "offline") == json(true)) kept = keep_json(keep_cloud_offline(app, ids, true));
  std::vector<library::Track> tracks;
  // The import stands even if this lookup fails: the answer then lists the ids with no tracks.
  if (auto found = library::tracks_by_ids(*state.library, ids)) tracks = std::move(*found);
  return json_ok_response({{"ok", true}, {"ids", ids}, {"tracks", tracks_to_json(tracks)}, {"kept", std::move(kept)}});
}

ProtocolResponse connect_route(AppState& state, const json& body) {
  const json& provider = body_key(body, "provider");
  // Both arguments may be views of temporaries; these live until the call has returned, and the
  // url owns its text.
  auto url = cloud_connect_url(state.web ? state.web->origin : std::string(website_origin()),
                               provider.is_string() ? provider.get_ref<const std::string&>() : std::string());
  if (!url) return error_response(400, kUnknownDrive);
  if (!open_in_browser(*url)) return error_response(500, "The browser couldn't be opened.");
  return json_ok_response({{"ok", true}});
}

}  // namespace

std::vector<std::string> ids_from_body(const json& body) {
  std::vector<std::string> ids;
  const json& list = body_key(body, "ids");
  if (!list.is_array()) return ids;
  size_t seen = 0;
  for (const json& id : list) {
    // Counts elements of every kind, not just texts: the 5001st finds `seen` at 5000 and ends the
    // loop, so a huge array costs no more than 5000 steps.
    if (seen++ == kMaxIds) break;
    if (id.is_string()) ids.push_back(id.get<std::string>());
  }
  return ids;
}

std::vector<CloudEntry> cloud_entries_from_json(const json& body) {
  using namespace os::json_schema;
  static const Type kEntry = record("CloudEntry", {
                                                      required("id", string()),
                                                      required("name", string()),
                                                      optional("size", i64()),
                                                      optional("modified", string()),
                                                      optional("resourceKey", string()),
                                                      optional("folder", string()),
                                                  });
  const json& list = body_key(body, "entries");
  if (!list.is_array()) return {};
  std::vector<CloudEntry> entries;
  entries.reserve(list.size());
  for (const json& element : list) {
    auto read = os::read_strict_value(element, kEntry);
    // One unreadable element empties the whole list, so a broken request never imports just a part
    // of its files.
    if (!read) return {};
    const json& e = *read;
    CloudEntry entry;
    entry.id = e["id"].get<std::string>();
    entry.name = e["name"].get<std::string>();
    // Indexing a const object by an absent key is undefined in this JSON library. These lookups
    // rely on the strict reader returning a complete object, with null for each optional key left
    // out.
    if (!e["size"].is_null()) entry.size = e["size"].get<int64_t>();
    entry.modified = opt_text(e["modified"]);
    entry.resource_key = opt_text(e["resourceKey"]);
    entry.folder = opt_text(e["folder"]);
    entries.push_back(std::move(entry));
  }
  return entries;
}

// `origin` is joined as it stands, so it must not end in a slash, or the address would hold two in
// a row.
std::optional<std::string> cloud_connect_url(std::string_view origin, std::string_view provider) {
  if (!is_cloud_provider(provider)) return std::nullopt;
  return std::string(origin) + "/api/cloud/" + std::string(provider) + "/connect";
}

ProtocolResponse handle_cloud_api(const AppHandle& app, ProtocolRequest request) {
  if (!app.state || !app.state->library) return route_family_not_built(request);
  AppState& state = *app.state;
  std::string path = request.path();
  // The prefix is cut by length and not compared, so the caller must already have matched it:
  // "/__desktop/cloud/keep" leaves "/keep". The `min` keeps `substr` from throwing on a shorter
  // path, and `path` must stay alive because `route` views it.
  std::string_view route = std::string_view(path).substr(std::min(path.size(), kPrefix.size()));
  const std::string& method = request.method;

  if (method == "GET" && (route.empty() || route == "/"))
    return json_ok_response(cloud_status_json(cloud_status(state)));
  if (method == "GET" && route == "/known") return known_route(state, request);
  if (method == "POST") {
    const json body = lenient_json_body(request.body);
    if (route == "/add") return add_route(app, body);
    if (route == "/keep") {
      // Anything but a literal false means keep, an absent `on` included.
      const json& on = body_key(body, "on");
      return json_ok_response(keep_json(keep_cloud_offline(app, ids_from_body(body), on.is_boolean() ? on.get<bool>() : true)));
    }
    if (route == "/remove")
      return json_ok_response({{"ok", true}, {"removed", remove_cloud_tracks(state, ids_from_body(body))}});
    if (route == "/connect") return connect_route(state, body);
  }
  return error_response(404, "unknown cloud endpoint");
}

}  // namespace vt::app
