/*
 * Turns execution-state flags into two desktop inhibitions: a descriptor from logind on the system
 * bus and a cookie from the screen saver on the session bus. set_execution_state takes whichever
 * is not yet held, or gives both back, and the globals under g_mu remember them between calls.
 * Each is taken on its own, so failing to get one leaves the other in force. Once recording is on,
 * flags go only into g_recorded and no bus is contacted.
 */
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <mutex>
#include <optional>

#include "os/power.h"

namespace vt::os {
namespace {

constexpr const char* kWho = "Vantz Tolve DJ";
constexpr const char* kWhy = "Playing a DJ set";

std::mutex g_mu;  // everything below
bool g_recording = false;
std::vector<uint32_t> g_recorded;
int g_idle_fd = -1;                 // logind's idle inhibitor, held while open
std::optional<uint32_t> g_cookie;   // the screen saver's inhibition

// Gives a reference the caller must unref, or null with the error already freed, so callers test
// only the pointer.
GDBusConnection* bus(GBusType type) {
  GError* error = nullptr;
  GDBusConnection* c = g_bus_get_sync(type, nullptr, &error);
  if (error) g_error_free(error);
  return c;
}

int take_idle_inhibitor() {
  GDBusConnection* system = bus(G_BUS_TYPE_SYSTEM);
  if (!system) return -1;
  GUnixFDList* fds = nullptr;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      system, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", "idle", kWho, kWhy, "block"), G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, &fds, nullptr, &error);
  int fd = -1;
  if (reply) {
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    // The reply's h value is an index into the descriptor list, not a descriptor.
    // g_unix_fd_list_get duplicates the entry, so the result stays open after the list is unreffed
    // and belongs to the caller.
    if (fds && index >= 0) fd = g_unix_fd_list_get(fds, index, nullptr);
    g_variant_unref(reply);
  }
  if (fds) g_object_unref(fds);
  if (error) g_error_free(error);
  g_object_unref(system);
  return fd;
}

std::optional<uint32_t> inhibit_screen_saver() {
  GDBusConnection* session = bus(G_BUS_TYPE_SESSION);
  if (!session) return std::nullopt;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      session, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
      "Inhibit", g_variant_new("(ss)", kWho, kWhy), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      &error);
  std::optional<uint32_t> cookie;
  if (reply) {
    guint32 c = 0;
    g_variant_get(reply, "(u)", &c);
    cookie = c;
    g_variant_unref(reply);
  }
  if (error) g_error_free(error);
  g_object_unref(session);
  return cookie;
}

void release_screen_saver(uint32_t cookie) {
  GDBusConnection* session = bus(G_BUS_TYPE_SESSION);
  if (!session) return;
  GVariant* reply = g_dbus_connection_call_sync(session, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                                "org.freedesktop.ScreenSaver", "UnInhibit", g_variant_new("(u)", cookie),
                                                nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (reply) g_variant_unref(reply);
  g_object_unref(session);
}

}  // namespace

void set_execution_state(uint32_t flags) {
  std::lock_guard lock(g_mu);
  if (g_recording) {
    g_recorded.push_back(flags);
    return;
  }
  // Either required flag is enough; the continuous bit is not looked at. 0x80000003 takes the
  // inhibitions, 0x80000000 releases them.
  bool keep = (flags & kExecutionSystemRequired) || (flags & kExecutionDisplayRequired);
  if (keep) {
    // Repeated requests take nothing twice, and one that failed earlier is tried again here.
    if (g_idle_fd < 0) g_idle_fd = take_idle_inhibitor();
    if (!g_cookie) g_cookie = inhibit_screen_saver();
  } else {
    // Closing the descriptor is what ends logind's inhibition; the -1 lets a later request take a
    // new one.
    if (g_idle_fd >= 0) ::close(g_idle_fd);
    g_idle_fd = -1;
    if (g_cookie) release_screen_saver(*g_cookie);
    g_cookie.reset();
  }
}

void record_execution_states() {
  std::lock_guard lock(g_mu);
  g_recording = true;
}

std::vector<uint32_t> recorded_execution_states() {
  std::lock_guard lock(g_mu);
  return g_recorded;
}

}  // namespace vt::os
