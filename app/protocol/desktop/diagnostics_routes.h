// The diagnostic report and its routes: GET "/__desktop/diagnostics" gives the
// report and its plain text; POST "/__desktop/diagnostics/export" builds them
// afresh, asks where to save the text, and writes it there.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "app/app_handle.h"
#include "app/diagnostics/diagnostics_report.h"
#include "app/protocol/request.h"

namespace vt::app {

// Reads every subsystem's snapshot once, in a fixed order, makes the report's
// fifteen sections and runs the privacy pass over them. Needs `app.state`.
nlohmann::json build_diagnostics_report(const AppHandle& app, const ReportHost& host);

// The blocking task of both routes: the report, or null when building it
// ended abnormally.
nlohmann::json desktop_task_diagnostics(AppHandle app);

// "Vantz Tolve DJ diagnostics 9 March 2026.txt" for that moment.
std::string diagnostics_file_name(int64_t unix_seconds);

ProtocolResponse get_diagnostics(const AppHandle& app);
ProtocolResponse post_diagnostics_export(const AppHandle& app);

}  // namespace vt::app
