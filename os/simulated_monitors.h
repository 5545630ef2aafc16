// Monitors of the back ends without a display (the headless shell and the
// tests' fake shell): a default table, the table from a test's JSON, and the
// rule that says which monitor a window stands on. The centring rule serves
// every back end.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "os/result.h"
#include "os/shell.h"

namespace vt::os {

// One 1920 x 1080 monitor, "Virtual-1", primary, with a 40-pixel panel at its foot.
std::vector<Monitor> default_simulated_monitors();

// {"monitors": [{"name", "x", "y", "width", "height", "workX", "workY",
// "workWidth", "workHeight", "scale", "primary"}]}: name, the work area,
// scale (1) and primary (false) may be left out; the work area is then the
// whole monitor.
Result<std::vector<Monitor>> simulated_monitors_from_json(std::string_view body);

// The monitor the rectangle overlaps most (the first of equals); none when
// it overlaps none.
std::optional<Monitor> monitor_under(const std::vector<Monitor>& monitors, PhysicalPosition position,
                                     PhysicalSize size);

// The monitor whose work area is nearest the rectangle's centre (0 inside
// it; the first of equals); none when there are no monitors.
std::optional<Monitor> nearest_monitor(const std::vector<Monitor>& monitors, PhysicalPosition position,
                                       PhysicalSize size);

// Where a frame of `size` goes to stand centred on the work area of the
// monitor nearest to it; `position` itself when there are no monitors.
PhysicalPosition centred_position(const std::vector<Monitor>& monitors, PhysicalPosition position,
                                  PhysicalSize size);

}  // namespace vt::os
