// Machine events the program follows: the network-connectivity hint and
// suspend/resume. Nothing on Linux raises them yet (logind and GIO's network
// monitor may later); tests raise them through the same entry points a
// system back end would call, from a thread of their own.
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

// Entry points of the system side.
void raise_connectivity_hint(int level);
void raise_power_event(PowerEvent event);

}  // namespace vt::os
