// The desktop routes of the signed-in account and the online state:
// POST "/__desktop/auth/start", "/__desktop/auth/cancel",
// "/__desktop/auth/signout", GET "/__desktop/auth/status" and
// "/__desktop/net". The general desktop routes hand these over.
#pragma once

#include <optional>

// The full JSON type: the sign-in start's answer holds its body as a value.
#include <nlohmann/json.hpp>

#include "app/app_handle.h"
#include "app/protocol/request.h"
#include "app/account/sign_in.h"

namespace vt::app {

struct WebLink;

// POST "/__desktop/auth/start": 200 with the sign-in's state, or 502
// {"error": why it could not start}.
struct SignInAnswer {
  int status;
  nlohmann::json body;
};
SignInAnswer start_sign_in(WebLink& link, const SignInSpawner& spawn);

// The answer when the request is one of these routes, else nothing.
std::optional<ProtocolResponse> handle_account_route(WebLink& link, const ProtocolRequest& request,
                                                     const SignInSpawner& spawn);
std::optional<ProtocolResponse> handle_account_route(const AppHandle& app, const ProtocolRequest& request);

}  // namespace vt::app
