/*
 * Keeps one session-bus connection for all callers, made on first use and replaced once closed.
 */
#include "os/session_bus.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <string>

namespace vt::os {

bool session_bus_present() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // A set address counts as present without being tried; if connecting to it fails, session_bus
  // returns null.
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  struct stat st {};
  return stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

GDBusConnection* session_bus() {
  static std::mutex mu;
  static GDBusConnection* kept = nullptr;
  std::lock_guard lock(mu);
  // kept holds the one reference; callers borrow it and must not unref it.
  if (kept && !g_dbus_connection_is_closed(kept)) return kept;
  if (kept) g_object_unref(kept);
  kept = nullptr;
  if (!session_bus_present()) return nullptr;
  GError* error = nullptr;
  kept = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (error) g_error_free(error);
  // GIO's shared connection would end the process when the bus goes away.
  if (kept) g_dbus_connection_set_exit_on_close(kept, FALSE);
  return kept;
}

}  // namespace vt::os
