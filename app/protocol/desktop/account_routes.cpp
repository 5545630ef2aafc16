/*
 * Matches a request by method and exact path, calls the sign-in code on the shared web link and
 * wraps the outcome as JSON. The overload taking the app handle finds that link and chooses where
 * the background sign-in work runs, then passes both to the other overload, which does the
 * matching. Starting a sign-in turns a failure into a 502 body instead of passing the error on.
 */
#include "app/protocol/desktop/account_routes.h"

#include "app/account/auth.h"
#include "app/protocol/answers.h"
#include "app/runtime.h"
#include "app/state.h"
#include "app/account/website.h"

namespace vt::app {

SignInAnswer start_sign_in(WebLink& link, const SignInSpawner& spawn) {
  Result<SignInState> started = begin_sign_in(link, spawn);
  if (started) return {200, sign_in_status_json(*started)};
  nlohmann::json body = nlohmann::json::object();
  body["error"] = started.error_text();
  return {502, body};
}

std::optional<ProtocolResponse> handle_account_route(WebLink& link, const ProtocolRequest& request,
                                                     const SignInSpawner& spawn) {
  const std::string path = request.path();
  const std::string& method = request.method;
  nlohmann::json ok = nlohmann::json::object();
  ok["ok"] = true;
  if (method == "POST" && path == "/__desktop/auth/start") {
    SignInAnswer a = start_sign_in(link, spawn);
    return json_response(a.status, a.body);
  }
  if (method == "POST" && path == "/__desktop/auth/cancel") {
    cancel_sign_in(link);
    return json_response(200, ok);
  }
  if (method == "GET" && path == "/__desktop/auth/status") return json_response(200, auth_status_json(link));
  if (method == "POST" && path == "/__desktop/auth/signout") {
    sign_out(link);
    return json_response(200, ok);
  }
  if (method == "GET" && path == "/__desktop/net") {
    // The page's connection chip warns when a stored sign-in goes away.
    nlohmann::json net = net_status_json(link.net);
    net["signedIn"] = signed_in(link);
    // This run's sign-in is kept in memory only: the page says it will not last.
    net["sessionOnly"] = session_only(link).has_value();
    return json_response(200, net);
  }
  // Nothing means the request is not one of these routes, a known path with the wrong method
  // included, so the caller can go on matching.
  return std::nullopt;
}

std::optional<ProtocolResponse> handle_account_route(const AppHandle& app, const ProtocolRequest& request) {
  if (!app.state || !app.state->web) return std::nullopt;
  // The spawner holds this raw pointer, so the runtime must outlive every use of the spawner.
  Runtime* runtime = app.runtime;
  // The loopback task waits for minutes: the blocking pool, not a worker.
  SignInSpawner spawn = runtime ? SignInSpawner([runtime](std::function<void()> body) {
    runtime->spawn_blocking(std::move(body));
  })
                                : detached_sign_in_spawner();
  return handle_account_route(*app.state->web, request, spawn);
}

}  // namespace vt::app
