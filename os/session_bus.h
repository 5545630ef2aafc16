// The user's D-Bus session bus, for the services of os/ that talk to the
// desktop over it (secret store, dock, file manager). Internal to os/.
#pragma once

typedef struct _GDBusConnection GDBusConnection;

namespace vt::os {

// Whether a session bus can be reached without starting one: the address is
// given, or the per-user bus socket exists. Without this check D-Bus would
// "autolaunch" a private bus daemon that outlives the program.
bool session_bus_present();

// The session bus (a new reference, for g_object_unref), or null when none
// is present or it cannot be reached.
GDBusConnection* session_bus();

}  // namespace vt::os
