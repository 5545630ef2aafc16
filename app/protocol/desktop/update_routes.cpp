/*
 * Maps the update paths to the updater's functions and wraps what they return as JSON. Download
 * and restart can be refused, which becomes a 409 with the updater's text; the other routes answer
 * 200.
 */
#include "app/protocol/desktop/update_routes.h"

#include <nlohmann/json.hpp>

#include "app/protocol/answers.h"
#include "app/protocol/desktop/desktop_records.h"
#include "app/state.h"
#include "app/updater/updater.h"

namespace vt::app {

std::optional<ProtocolResponse> handle_update_route(const AppHandle& app, const ProtocolRequest& request) {
  std::string path = request.path();
  if (request.method == "GET") {
    // The state is used without a test, so callers must have checked it, as handle_desktop_api
    // does before it dispatches.
    if (path == "/__desktop/update") return json_response(200, update_status_json(app.state->updater));
    return std::nullopt;
  }
  if (request.method != "POST") return std::nullopt;
  if (path == "/__desktop/update/check") return json_response(200, check_for_update(app));
  if (path == "/__desktop/update/settings") {
    auto body = parse_body(request.body);
    // A body that does not parse is passed on as null, so update_settings is called in either
    // case.
    return json_response(200, update_settings(app, body ? *body : nlohmann::json(nullptr)));
  }
  if (path == "/__desktop/update/download") {
    auto started = start_update_download(app);
    if (!started) return error_response(409, started.error_text());
    return json_response(200, *started);
  }
  if (path == "/__desktop/update/restart") {
    auto restarted = update_restart(app);
    if (!restarted) return error_response(409, restarted.error_text());
    return json_response(200, nlohmann::json{{"ok", true}});
  }
  return std::nullopt;
}

}  // namespace vt::app
