/*
 * Keeps a bounded record of notifications and passes each one on to libnotify if a daemon
 * answered. The record and the connection state belong to the process, so all Notifier objects
 * share them under one mutex, which connect() expects its caller to hold.
 */
#include "os/notifications.h"

#include <libnotify/notify.h>

#include <mutex>

namespace vt::os {
namespace {

std::mutex g_mu;
std::vector<Notification> g_recorded;
int g_state = 0;  // 0 unknown, 1 daemon answers, -1 none

bool connect(const std::string& app_name) {
  if (g_state == 0) {
    // Set before trying, so a failure at either step below leaves -1 and later calls don't try
    // again.
    g_state = -1;
    if (notify_init(app_name.c_str())) {
      char *name = nullptr, *vendor = nullptr, *version = nullptr, *protocol = nullptr;
      // notify_init succeeds without a daemon; asking for the server's details needs a reply from
      // one.
      if (notify_get_server_info(&name, &vendor, &version, &protocol)) g_state = 1;
      g_free(name);
      g_free(vendor);
      g_free(version);
      g_free(protocol);
    }
  }
  return g_state == 1;
}

}  // namespace

Notifier::Notifier(std::string app_name) : app_name_(std::move(app_name)) {}

bool Notifier::daemon_available() {
  std::lock_guard lock(g_mu);
  return connect(app_name_);
}

bool Notifier::show(const Notification& n) {
  std::lock_guard lock(g_mu);
  g_recorded.push_back(n);
  if (g_recorded.size() > 100) g_recorded.erase(g_recorded.begin());
  if (!connect(app_name_)) return false;
  NotifyNotification* note = notify_notification_new(n.title.c_str(), n.body.c_str(), nullptr);
  bool ok = notify_notification_show(note, nullptr);
  g_object_unref(note);
  return ok;
}

std::vector<Notification> Notifier::recorded() const {
  std::lock_guard lock(g_mu);
  return g_recorded;
}

}  // namespace vt::os
