// Placeholders of the desktop routes whose subsystems come later: the
// diagnostic report and the controller support tiers. Each answers {"error": ...} and does nothing;
// the owning subsystem replaces it.
#pragma once

#include "app/app_handle.h"
#include "app/protocol/request.h"

namespace vt::app {

ProtocolResponse desktop_diagnostics_route_placeholder(const AppHandle& app, const ProtocolRequest& request);
ProtocolResponse desktop_controller_support_placeholder(const AppHandle& app, const ProtocolRequest& request);

}  // namespace vt::app
