/*
 * Turns each request on a taskbar list into two steps, in this order: an entry in a process-wide
 * record, then a launcher-entry signal on the session bus. The record is therefore filled even
 * where there is no bus. One mutex guards the record and the two failure switches, and it is let
 * go before anything is sent.
 */
#include "os/taskbar.h"

#include <gio/gio.h>

#include <algorithm>
#include <mutex>

#include "os/session_bus.h"

namespace vt::os {
namespace {

std::mutex g_mu;  // everything below
std::vector<TaskbarCall> g_record;
bool g_fail_list = false;
bool g_fail_icon = false;

// The record of a long run keeps its newest calls.
constexpr size_t kRecordKept = 4096;

void add(TaskbarCall call) {
  std::lock_guard lock(g_mu);
  // At 4096 entries the oldest is dropped before the new one goes in, so the record never grows
  // past the limit.
  if (g_record.size() >= kRecordKept) g_record.erase(g_record.begin());
  g_record.push_back(std::move(call));
}

// One launcher-entry update with the properties in `props` (a floating
// a{sv}, consumed). Without a session bus nobody listens: nothing is sent.
void send_launcher_update(const std::string& app_uri, GVariant* props) {
  // Sinking the floating reference makes it ours, so the final unref releases the properties
  // whether or not a signal was built from them.
  g_variant_ref_sink(props);
  if (GDBusConnection* bus = session_bus()) {
    g_dbus_connection_emit_signal(bus, nullptr, "/com/vantztolve/dj/LauncherEntry", "com.canonical.Unity.LauncherEntry",
                                  "Update", g_variant_new("(s@a{sv})", app_uri.c_str(), props), nullptr);
  }
  g_variant_unref(props);
}

GVariant* launcher_props(std::initializer_list<std::pair<const char*, GVariant*>> members) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  // The format "{sv}" boxes each value in a variant and takes over its floating reference, so
  // callers pass fresh values and free nothing.
  for (const auto& [name, value] : members) g_variant_builder_add(&b, "{sv}", name, value);
  return g_variant_builder_end(&b);
}

}  // namespace

Result<TaskbarList> TaskbarList::open(std::string desktop_file) {
  // The failure switch is read only here; a list that is already open keeps working after it is
  // set.
  std::lock_guard lock(g_mu);
  if (g_fail_list) return Error{"the taskbar list could not be had"};
  return TaskbarList("application://" + desktop_file);
}

std::optional<std::vector<uint8_t>> TaskbarList::make_icon(const std::vector<uint8_t>& image) {
  std::lock_guard lock(g_mu);
  if (g_fail_icon || image.size() != 1128) return std::nullopt;
  return image;
}

void TaskbarList::set_overlay(const std::optional<std::vector<uint8_t>>& icon,
                              const std::optional<std::string>& description) {
  TaskbarCall call;
  call.kind = TaskbarCall::Kind::overlay;
  call.icon = icon;
  call.description = description;
  add(std::move(call));
  // The picture and the description reach only the record; the signal carries just whether an icon
  // was given.
  send_launcher_update(app_uri_, launcher_props({{"count", g_variant_new_int64(icon ? 1 : 0)},
                                                 {"count-visible", g_variant_new_boolean(icon.has_value())}}));
}

// States other than none and indeterminate, paused and unknown ones included, only make the bar
// visible and send no fraction.
void TaskbarList::set_progress_state(int state) {
  TaskbarCall call;
  call.kind = TaskbarCall::Kind::progress_state;
  call.state = state;
  add(std::move(call));
  // The launcher entry has no moving or paused bar: a moving one starts empty.
  if (state == kTaskbarNoProgress)
    send_launcher_update(app_uri_, launcher_props({{"progress-visible", g_variant_new_boolean(FALSE)}}));
  else if (state == kTaskbarIndeterminate)
    send_launcher_update(app_uri_, launcher_props({{"progress", g_variant_new_double(0)},
                                                   {"progress-visible", g_variant_new_boolean(TRUE)}}));
  else
    send_launcher_update(app_uri_, launcher_props({{"progress-visible", g_variant_new_boolean(TRUE)}}));
}

void TaskbarList::set_progress_value(uint64_t completed, uint64_t total) {
  TaskbarCall call;
  call.kind = TaskbarCall::Kind::progress_value;
  call.completed = completed;
  call.total = total;
  add(std::move(call));
  // 3 of 4 gives 0.75 and 9 of 4 is held at 1.0; a total of zero gives 0.0 instead of a division
  // by zero.
  const double done = total ? std::min(1.0, double(completed) / double(total)) : 0.0;
  send_launcher_update(app_uri_, launcher_props({{"progress", g_variant_new_double(done)}}));
}

std::vector<TaskbarCall> taskbar_record() {
  std::lock_guard lock(g_mu);
  // The copy is made under the lock, so the caller can walk it while other threads add calls.
  return g_record;
}

void fail_taskbar_list(bool fail) {
  std::lock_guard lock(g_mu);
  g_fail_list = fail;
}

void fail_taskbar_icon(bool fail) {
  std::lock_guard lock(g_mu);
  g_fail_icon = fail;
}

}  // namespace vt::os
