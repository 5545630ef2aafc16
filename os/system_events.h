// Machine events the program follows: the network-connectivity hint and
// suspend/resume. On Linux, `start_system_event_sources` has logind's
// PrepareForSleep raise them (a "sleep" delay inhibitor lets a suspend be
// handled before the machine sleeps) and GIO's network monitor raise the
// hint; without a bus nothing happens. Tests raise them through the same
// entry points, from a thread of their own.
#pragma once

#include <functional>

namespace vt::os {

// The levels of the hint: 0 unknown, 1 none, 2 local access, 3 internet
// access, 4 constrained internet access, 5 hidden.
using ConnectivityCallback = std::function<void(int level)>;
// true: suspending (handled before the call returns), false: resumed.
enum class PowerEvent { suspend, resume_automatic, resume_user, power_status_change };
using PowerCallback = std::function<void(PowerEvent event)>;

// Registers the one callback of each kind; the connectivity registration
// reports the current level at once (unknown here until raised).
void register_connectivity_hint(ConnectivityCallback callback);
void register_power_events(PowerCallback callback);

// Starts, once, the thread that listens to the system and raises the events
// below; the current connectivity level is raised at once.
void start_system_event_sources();

// Entry points of the system side.
void raise_connectivity_hint(int level);
void raise_power_event(PowerEvent event);

}  // namespace vt::os
