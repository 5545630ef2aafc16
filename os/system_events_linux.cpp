/*
 * Runs a GLib main loop on a detached thread and turns logind's sleep signal and GIO's
 * connectivity changes into the program's power and connectivity events. A delay inhibitor is held
 * while awake, released once the suspend event has been handled, and requested again on resume.
 */
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <mutex>

#include "os/system_events.h"
#include "os/thread.h"

namespace vt::os {
namespace {

// Of the loop thread only.
GDBusConnection* g_system = nullptr;
// -1 means no inhibitor is held; otherwise this thread owns the descriptor, and closing it
// releases the delay.
int g_sleep_delay_fd = -1;

// A "sleep" delay inhibitor: logind waits (up to its limit) for it to be
// closed before the machine sleeps, so a suspend is handled first.
void take_sleep_delay() {
  // A held descriptor is kept, since overwriting it would leak it and leave its delay in force.
  if (!g_system || g_sleep_delay_fd >= 0) return;
  GUnixFDList* fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      g_system, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", "sleep", "Vantz Tolve DJ", "Telling the set it is about to sleep", "delay"),
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &fds, nullptr, nullptr);
  if (reply) {
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    // The reply carries an index into the descriptor list, not a descriptor. The getter returns a
    // duplicate, which stays open after the list is released below.
    if (fds && index >= 0) g_sleep_delay_fd = g_unix_fd_list_get(fds, index, nullptr);
    g_variant_unref(reply);
  }
  if (fds) g_object_unref(fds);
}

void on_prepare_for_sleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer) {
  gboolean sleeping = FALSE;
  g_variant_get(parameters, "(b)", &sleeping);
  if (sleeping) {
    // Must return before the close below: the callback runs on this thread, and closing the
    // descriptor tells logind it may go on with the sleep.
    raise_power_event(PowerEvent::suspend);
    if (g_sleep_delay_fd >= 0) ::close(g_sleep_delay_fd);
    g_sleep_delay_fd = -1;
  } else {
    take_sleep_delay();
    raise_power_event(PowerEvent::resume_automatic);
  }
}

// GIO's levels as the hint's: local only 1, limited 2, full 3, portal 4.
int hint_level(GNetworkConnectivity c) {
  switch (c) {
    case G_NETWORK_CONNECTIVITY_LOCAL: return 1;
    case G_NETWORK_CONNECTIVITY_LIMITED: return 2;
    case G_NETWORK_CONNECTIVITY_FULL: return 3;
    case G_NETWORK_CONNECTIVITY_PORTAL: return 4;
  }
  return 0;
}

void on_connectivity(GObject* monitor, GParamSpec*, gpointer) {
  raise_connectivity_hint(hint_level(g_network_monitor_get_connectivity(G_NETWORK_MONITOR(monitor))));
}

void run_sources() {
  GMainContext* context = g_main_context_new();
  // Must precede the subscription, because GDBus delivers a signal to the context that was the
  // thread's default when it was subscribed.
  g_main_context_push_thread_default(context);
  g_system = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (g_system) {
    g_dbus_connection_signal_subscribe(g_system, "org.freedesktop.login1", "org.freedesktop.login1.Manager",
                                       "PrepareForSleep", "/org/freedesktop/login1", nullptr,
                                       G_DBUS_SIGNAL_FLAGS_NONE, on_prepare_for_sleep, nullptr, nullptr);
    take_sleep_delay();
  }
  if (GNetworkMonitor* monitor = g_network_monitor_get_default()) {
    g_signal_connect(monitor, "notify::connectivity", G_CALLBACK(on_connectivity), nullptr);
    // The signal reports only changes, so the present level is raised by hand, after connecting.
    on_connectivity(G_OBJECT(monitor), nullptr, nullptr);
  }
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  g_main_loop_run(loop);
}

}  // namespace

void start_system_event_sources() {
  static std::once_flag once;
  std::call_once(once, [] { (void)spawn_detached({"system-events"}, run_sources); });
}

}  // namespace vt::os
