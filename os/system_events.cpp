/*
 * Holds one connectivity callback, one power callback and the last level raised, all under one
 * mutex. Callbacks are copied under the lock but run after its release, so one may register or
 * raise again without deadlock.
 */
#include "os/system_events.h"

#include <mutex>

namespace vt::os {
namespace {

std::mutex g_mu;
ConnectivityCallback g_connectivity;
PowerCallback g_power;
int g_level = 0;

}  // namespace

void register_connectivity_hint(ConnectivityCallback callback) {
  int level;
  {
    std::lock_guard lock(g_mu);
    g_connectivity = callback;
    level = g_level;
  }
  if (callback) callback(level);
}

void register_power_events(PowerCallback callback) {
  std::lock_guard lock(g_mu);
  g_power = std::move(callback);
}

void raise_connectivity_hint(int level) {
  ConnectivityCallback cb;
  {
    std::lock_guard lock(g_mu);
    // Stored even when no callback is set, so a later registration reports it.
    g_level = level;
    cb = g_connectivity;
  }
  if (cb) cb(level);
}

void raise_power_event(PowerEvent event) {
  PowerCallback cb;
  {
    std::lock_guard lock(g_mu);
    cb = g_power;
  }
  if (cb) cb(event);
}

}  // namespace vt::os
