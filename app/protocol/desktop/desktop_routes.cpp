// The general desktop routes: every "/__desktop/" path no other route family
// claims. Paths match whole and byte for byte; nothing is decoded.
#include <chrono>
#include <string_view>
#include <thread>

#include "app/desktop/close_flow.h"
#include "app/desktop/controller_support.h"
#include "app/bridge/dropped_paths.h"
#include "app/desktop/event_relay.h"
#include "app/desktop/links.h"
#include "app/desktop/navigation.h"
#include "app/protocol/desktop/account_routes.h"
#include "app/protocol/answers.h"
#include "app/protocol/desktop/diagnostics_routes.h"
#include "app/protocol/desktop/desktop_records.h"
#include "app/protocol/desktop/update_routes.h"
#include "app/protocol/desktop/libwin_routes.h"
#include "app/protocol/desktop/screen_routes.h"
#include "app/protocol/route_families.h"
#include "app/state.h"
#include "app/version.h"
#include "app/account/website.h"

namespace vt::app {

namespace {

constexpr std::string_view kPathsPrefix = "/__desktop/paths/";
// Taken from the store's own timeout, so a change to that constant changes how long this route
// waits as well.
constexpr auto kPathsWait = DroppedPathStore::kTakeTimeout;

ProtocolResponse ok() { return json_response(200, nlohmann::json{{"ok", true}}); }

ProtocolResponse unknown() { return error_response(404, "unknown desktop endpoint"); }

// Starts from the current preferences and replaces only the members that arrive as booleans:
// {"keepAwake": true, "notifications": "yes"} changes keep_awake and leaves notifications as it
// was. A body that is not a JSON object changes nothing, yet the rest of the steps still run and
// the answer is 200.
ProtocolResponse post_prefs(AppState& state, const ProtocolRequest& request) {
  auto body = parse_body(request.body);
  Prefs prefs = current_prefs(state);
  if (body && body->is_object()) {
    if (auto v = body->find("keepAwake"); v != body->end() && v->is_boolean()) prefs.keep_awake = v->get<bool>();
    if (auto v = body->find("notifications"); v != body->end() && v->is_boolean()) prefs.notifications = v->get<bool>();
  }
  save_prefs(state.prefs, prefs);
  // Hands the activity flag back with the value it already has, so no activity is started or ended
  // here. It follows the save so that the call runs with the new preferences in place.
  set_power_active(state.power, state.power.active.load());
  // Read back after the save rather than echoed from the request, so the page is told what the app
  // now holds.
  Prefs stored = current_prefs(state);
  return json_response(200, prefs_json(stored.keep_awake, stored.notifications));
}

ProtocolResponse post_playback(AppState& state, const ProtocolRequest& request) {
  auto snapshot = playback_snapshot_from_body(request.body);
  // Refused before either update below, so a bad snapshot leaves both the power state and the last
  // playback snapshot as they were.
  if (!snapshot) return error_response(400, "bad snapshot");
  // A playing deck or a running recording is enough to count as activity: decksPlaying 0 with
  // recording true passes true, and only 0 with false passes false.
  set_power_active(state.power, snapshot->decks_playing != 0 || snapshot->recording);
  state.playback.set(*snapshot);
  return ok();
}

// Dropped files reach the store through a web message that may land just
// after the page asks, hence the short wait.
ProtocolResponse get_paths(AppState& state, const std::string& path) {
  std::string id = paths_request_id(path);
  std::optional<std::vector<DroppedPath>> paths;
  // Without a store the optional stays empty and there is no wait, so the page gets the same 404
  // as for an id that has no paths.
  if (state.dropped_paths) paths = take_dropped_paths(*state.dropped_paths, id, kPathsWait);
  if (!paths) return error_response(404, "no paths for that request");
  nlohmann::json list = nlohmann::json::array();
  for (const auto& p : *paths) list.push_back(nlohmann::json{{"isDir", p.is_dir}, {"path", p.path}});
  return json_response(200, nlohmann::json{{"paths", std::move(list)}});
}

ProtocolResponse post_open_external(const ProtocolRequest& request) {
  // A body that does not parse and one without a usable address both fall back to an empty text,
  // so the link test below is the one gate in front of the browser.
  std::string url = url_from_body(parse_body(request.body)).value_or("");
  if (!is_https_link(url)) return error_response(400, "only https links");
  bool opened = open_in_browser(url);
  // "ok" says that the link was accepted, "opened" whether the browser call succeeded; a failed
  // opening is still a 200.
  return json_response(200, nlohmann::json{{"ok", true}, {"opened", opened}});
}

// A page of the website the studio links to (its dashboard): opened in the
// browser as a click on the link would be, with the answer of whether a
// browser took it, so the page can say so.
ProtocolResponse post_open_website(const ProtocolRequest& request) {
  auto body = parse_body(request.body);
  std::string path;
  if (body && body->is_object()) {
    if (auto v = body->find("path"); v != body->end() && v->is_string()) path = v->get<std::string>();
  }
  // Exactly one leading slash is required because the path is appended straight after a host name
  // below. "/dashboard" passes; "dashboard" would run into the host as "localhostdashboard", and
  // "//host/x" has the form of an address on another host. A missing or ill-typed "path" stays
  // empty and is refused here too.
  if (!path.starts_with('/') || path.starts_with("//")) return error_response(400, "not a page of the website");
  // The path is dressed up as a link inside the app's own page and put through the main window's
  // navigation rule, so this route opens just what a click would open. The outside address is
  // taken from the decision and not joined here; every other outcome of the rule is a 400.
  auto decision = main_window_navigation("vantztolve://localhost" + path, website_origin());
  if (decision.action != NavigationAction::open_externally) return error_response(400, "not a page of the website");
  bool opened = open_in_browser(decision.external_url);
  return json_response(200, nlohmann::json{{"opened", opened}, {"url", decision.external_url}});
}

// Takes the sign-in lock twice, once to copy the address and once to record the outcome, and
// leaves it free in between. Holding it across the browser launch would make everyone else who
// needs the sign-in state wait for the browser.
ProtocolResponse post_auth_reopen(AppState& state) {
  std::optional<std::string> approve;
  {
    std::lock_guard lock(state.account.sign_in_mutex);
    approve = state.account.sign_in.approve_url;
  }
  // With no approval address the browser is not called; `opened` is false, and that is recorded
  // and answered like a launch that failed.
  bool opened = approve && open_in_browser(*approve);
  {
    std::lock_guard lock(state.account.sign_in_mutex);
    state.account.sign_in.browser_opened = opened;
  }
  return json_response(200, nlohmann::json{{"ok", true}, {"opened", opened}});
}

// `profile` (with `source` and `mappings`) first, else `port`, else the whole list.
ProtocolResponse get_controller_support(const ProtocolRequest& request) {
  auto params = request_query_map(request);
  if (auto profile = query_param(params, "profile")) {
    std::optional<std::string> source = query_param(params, "source");
    // A missing or unreadable count becomes 0 and does not refuse the request.
    uint64_t mappings = parse_u64_param(query_param(params, "mappings")).value_or(0);
    return json_response(200, controller_profile_json(*profile, source, mappings));
  }
  if (auto port = query_param(params, "port")) return json_response(200, match_controller_profile(*port));
  return json_response(200, controller_support_info());
}

ProtocolResponse notify_test() {
  // Tried before the answer is put together, so notifications_shown() below is read after this
  // attempt; "shown" is the result of this one call.
  bool shown = show_notification(
      "Vantz Tolve DJ",
      "Notifications are on. You'll see these when something happens while the app is in the background.");
  return json_response(200, nlohmann::json{{"notified", notifications_shown()}, {"shown", shown}});
}

}  // namespace

// Dispatches by first match: the sign-in paths, then the GET block, which returns on every branch,
// then the POST paths. A family handler that does not claim the request gives back nothing, so the
// families can be tried in turn until the final 404.
ProtocolResponse handle_desktop_api(const AppHandle& app, ProtocolRequest request) {
  // Before set-up registers the state there is nothing to answer from.
  if (!app.state) return route_family_not_built(request);
  AppState& state = *app.state;
  const std::string& method = request.method;
  // From here on the method is one of the two, which is why `!get` can stand for POST in the rest
  // of the function.
  if (method != "GET" && method != "POST") return unknown();
  std::string path = request.path();
  if (path.empty()) path.push_back('/');  // not `= "/"`: GCC 12 warns falsely of an overlapping copy
  const bool get = method == "GET";

  // Everything under this prefix ends in this block: a path the account routes do not claim is a
  // 404 here and never reaches the families below. Reopen is picked out first, so the account
  // routes are not asked about it.
  if (path.starts_with("/__desktop/auth/") || path == "/__desktop/net") {
    if (!get && path == "/__desktop/auth/reopen") return post_auth_reopen(state);
    if (auto answer = handle_account_route(app, request)) return std::move(*answer);
    return unknown();
  }

  if (get) {
    if (path == "/__desktop/info") {
      nlohmann::json j = nlohmann::json::object();
      j["app"] = "Vantz Tolve DJ";
      j["deviceId"] = state.account.device_id;
      j["site"] = state.web ? state.web->origin : std::string(website_origin());
      j["spike"] = desktop_spike_enabled();
      j["version"] = std::string(kAppVersion);
      return json_response(200, j);
    }
    if (path == "/__desktop/prefs") {
      Prefs p = current_prefs(state);
      return json_response(200, prefs_json(p.keep_awake, p.notifications));
    }
    if (path == "/__desktop/power") return json_response(200, power_status_json(state.power));
    if (path == "/__desktop/session") return json_response(200, session_status_json(state.session));
    // Compared by its beginning because the rest of the path is the request id.
    if (path.starts_with(kPathsPrefix)) return get_paths(state, path);
    if (path == "/__desktop/controller-support") return get_controller_support(request);
    // Dereferenced without a test because handle_update_route has an answer for a GET of exactly
    // this path.
    if (path == "/__desktop/update") return *handle_update_route(app, request);
    if (auto answer = handle_libwin_route(app, request)) return std::move(*answer);
    if (auto answer = handle_screen_route(app, request)) return std::move(*answer);
    if (path == "/__desktop/diagnostics") return get_diagnostics(app);
    return unknown();
  }

  if (path == "/__desktop/prefs") return post_prefs(state, request);
  if (path == "/__desktop/playback") return post_playback(state, request);
  if (path == "/__desktop/close") {
    // The exit is passed in as a callback, so apply_close_decision determines whether and when the
    // program ends.
    apply_close_decision(close_state(), close_decision_from_body(parse_body(request.body)), [] { exit_program(); });
    return ok();
  }
  if (path == "/__desktop/session/answer") {
    auto restore = restore_from_body(parse_body(request.body));
    // Three outcomes: no usable flag in the body gives none, true gives yes and false gives no. A
    // broken body is therefore stored as "none" and not refused.
    state.session.set_answer(!restore ? RestoreAnswer::none : *restore ? RestoreAnswer::yes : RestoreAnswer::no);
    return json_response(200, session_status_json(state.session));
  }
  if (path == "/__desktop/open-external") return post_open_external(request);
  if (path == "/__desktop/open-website") return post_open_website(request);
  if (path == "/__desktop/notify/test") return notify_test();
  // The four paths are the POST paths handle_update_route answers, and that makes the dereference
  // below valid. A path added here needs its case there as well, or an empty optional would be
  // dereferenced.
  if (path == "/__desktop/update/check" || path == "/__desktop/update/download" ||
      path == "/__desktop/update/settings" || path == "/__desktop/update/restart")
    return *handle_update_route(app, request);
  if (auto answer = handle_libwin_route(app, request)) return std::move(*answer);
  if (auto answer = handle_screen_route(app, request)) return std::move(*answer);
  if (path == "/__desktop/diagnostics/export") return post_diagnostics_export(app);
  return unknown();
}

}  // namespace vt::app
