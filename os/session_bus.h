// The user's D-Bus session bus, for the services of os/ that talk to the
// desktop over it (secret store, dock, file manager). Internal to os/.
#pragma once

typedef struct _GDBusConnection GDBusConnection;

namespace vt::os {

// Whether a session bus can be reached without starting one: the address is
// given, or the per-user bus socket exists. Without this check D-Bus would
// "autolaunch" a private bus daemon that outlives the program.
bool session_bus_present();

// The session bus, or null when none is present or it cannot be reached.
// The connection is kept for the rest of the run (a signal sent on it must
// not be dropped with it) and borrowed by the caller; its loss does not end
// the program, and the next call connects again.
GDBusConnection* session_bus();

}  // namespace vt::os
