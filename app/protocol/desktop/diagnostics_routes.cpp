/*
 * Collects the state of the app's subsystems into one JSON report, passes it through redaction and
 * hands it out as JSON with text, or as a text file the user places. Both routes get the report
 * through report_now, which uses the blocking pool when there is a runtime and waits for the
 * result. Failures are contained in layers: a reading wrapped in or_null costs only its own value,
 * and anything that escapes turns the whole report into null. The export makes its text first,
 * then asks for a path, then writes.
 */
#include "app/protocol/desktop/diagnostics_routes.h"

#include <nlohmann/json.hpp>

#include "app/account/website.h"
#include "app/cloud/cloud_status.h"
#include "app/desktop/dialog_wait.h"
#include "app/desktop/event_relay.h"
#include "app/desktop/main_window.h"
#include "app/diagnostics/report_privacy.h"
#include "app/diagnostics/report_text.h"
#include "app/protocol/answers.h"
#include "app/protocol/audio/audio_routes.h"
#include "app/protocol/desktop/desktop_records.h"
#include "app/protocol/library/library_records.h"
#include "app/runtime.h"
#include "app/state.h"
#include "app/updater/updater.h"
#include "app/version.h"
#include "os/files.h"
#include "os/paths.h"
#include "os/shell.h"
#include "vt-audio/engine/engine_ops.h"
#include "vt-audio/engine/engine_status.h"

namespace vt::app {
namespace {

using json = nlohmann::json;

// Keeps one failed reading from ending the report: a std::exception becomes null for that value
// alone. Anything thrown that is not a std::exception passes through and is caught in
// desktop_task_diagnostics, where the whole report becomes null.
template <class F>
json or_null(F read) {
  try {
    return read();
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Runs `fn` on the blocking pool when there is one; its exception reaches the caller.
template <class F>
auto on_blocking_pool(const AppHandle& app, F fn) {
  // The get() holds the calling thread until the task is done and rethrows what the task threw.
  // Without a runtime `fn` simply runs on the calling thread.
  return app.runtime ? app.runtime->run_blocking(std::move(fn)).get() : fn();
}

}  // namespace

json build_diagnostics_report(const AppHandle& app, const ReportHost& host) {
  AppState& state = *app.state;

  json audio = audio_section(or_null([&] { return audio::engine_status_json(audio::stream_status_locked(state.audio)); }));

  json controllers = json::array();
  // Without MIDI the list stays an empty array and does not become null.
  if (state.midi)
    for (const midi::MidiPortSnapshot& port : midi::midi_snapshot(*state.midi).ports)
      controllers.push_back(controller_report_entry(port));

  const json net = net_status_json(state.net);
  const json library = or_null([&] { return library_status_json(state); });
  // Null both when there is no recorder and when reading it throws; the stems below follow the
  // same pattern.
  const json recording = state.recording ? or_null([&] { return recording_info_json(*state.recording, state.audio); })
                                         : json(nullptr);
  const json stems = state.stems ? or_null([&] { return stems_cache_summary(*state.stems, {}); }) : json(nullptr);
  const json cloud = or_null([&] { return cloud_status_json(cloud_status(state)); });

  json report = json::object();
  report["generated"] = report_date_text(host.unix_seconds());
  report["app"] = json{{"name", "Vantz Tolve DJ"},
                       {"version", std::string(kAppVersion)},
                       {"build", "release"},
                       {"installationId", installation_id_text(state.account.device_id)},
                       {"process", process_usage_json()}};
  report["windows"] = windows_section(*host.system);
  report["display"] = display_section(app, *host.system);
  report["audio"] = std::move(audio);
  report["controllers"] = std::move(controllers);
  // Asked as the sign-in routes ask it: a sign-in kept only for this run counts.
  const bool is_signed_in = state.web ? signed_in(*state.web)
                                      : state.credentials && has_stored_refresh_token(*state.credentials);
  report["api"] = api_section(state.web ? state.web->origin : std::string(website_origin()), net, is_signed_in);
  report["library"] = library_section(library);
  // Only the named members are copied, so whatever else the cloud status holds stays out of the
  // report. The stems and recording sections pick their members the same way.
  report["cloud"] = json{{"songs", copy_member(cloud, {"songs"})}, {"kept", copy_member(cloud, {"kept"})}};
  report["stems"] = json{{"songs", copy_member(stems, {"songs"})}, {"bytes", copy_member(stems, {"bytes"})}};
  report["recording"] =
      json{{"folder", copy_member(recording, {"folder"})}, {"freeBytes", copy_member(recording, {"freeBytes"})}};
  report["updates"] = update_status_json(state.updater);
  report["power"] = power_status_json(state.power);
  report["lastSession"] = session_status_json(state.session);
  const Prefs prefs = current_prefs(state);
  report["prefs"] = prefs_json(prefs.keep_awake, prefs.notifications);

  // Runs last because it has to see the finished report: sections such as the recording folder can
  // hold paths below the user's home. A new section must be added above this line or it skips the
  // redaction.
  return redact_report_value(std::move(report),
                             user_folder_forms(host.env("USERPROFILE"), host.env("HOME"), *host.system));
}

json desktop_task_diagnostics(AppHandle app) {
  try {
    return build_diagnostics_report(app, current_report_host());
  } catch (...) {
    // Catches everything, not just std::exception, so the task itself ends with a value and not
    // with an exception.
    return nullptr;
  }
}

std::string diagnostics_file_name(int64_t unix_seconds) {
  return "Vantz Tolve DJ diagnostics " + report_date_text(unix_seconds) + ".txt";
}

namespace {

json report_now(const AppHandle& app) {
  try {
    // The task catches its own failures, so the catch below is for the hand-over to the pool and
    // the wait. The handle is captured by copy, which gives the task one of its own.
    return on_blocking_pool(app, [app] { return desktop_task_diagnostics(app); });
  } catch (...) {
    return nullptr;
  }
}

// Blocks until the dialog answers; nothing when it was cancelled or dropped.
std::optional<std::filesystem::path> ask_save_path(const AppHandle& app, int64_t now) {
  // Without a shell no dialog can be shown; the export then answers as if the user had cancelled.
  if (!app.shell) return std::nullopt;
  os::SaveDialogOptions options;
  options.title = "Save the diagnostic report";
  options.file_name = diagnostics_file_name(now);
  options.filters = {{"Text file", {"txt"}}};
  // Without a Documents folder, the home folder: GTK's own default is the
  // program's working folder.
  std::error_code ec;
  // The error_code form reports a missing or unreadable folder as false instead of throwing, which
  // leads to the home folder below.
  if (std::filesystem::path docs = os::documents_dir(); std::filesystem::is_directory(docs, ec))
    options.start_folder = docs;
  else
    options.start_folder = os::home_dir();
  // An owner is named only while the main window exists; otherwise the label keeps its default.
  if (get_webview_window(app, kMainWindowLabel)) options.owner_label = kMainWindowLabel;

  // The callback captures by reference, which holds because this function stays until the dialog
  // is answered. It moves `options` away, so it can be run only once.
  return await_dialog<std::optional<std::filesystem::path>>(
      [&](os::SaveDialogDone done) { app.shell->pick_save_file(std::move(options), std::move(done)); }, std::nullopt);
}

}  // namespace

ProtocolResponse get_diagnostics(const AppHandle& app) {
  json report = report_now(app);
  // Made before the next line moves the report into the answer.
  std::string text = diagnostics_report_text(report);
  return json_response(200, json{{"report", std::move(report)}, {"text", std::move(text)}});
}

ProtocolResponse post_diagnostics_export(const AppHandle& app) {
  // The text is made before the dialog opens: the file holds the moment the user asked.
  const std::string text = diagnostics_report_text(report_now(app));
  const int64_t now = current_report_host().unix_seconds();
  std::optional<std::filesystem::path> path;
  try {
    path = on_blocking_pool(app, [app, now] { return ask_save_path(app, now); });
  } catch (...) {
    // A dialog that ends in an exception is treated like a cancelled one.
    path.reset();
  }
  // Cancelling is an ordinary outcome, answered with 200 and no file written.
  if (!path) return json_response(200, json{{"cancelled", true}});
  if (Status written = os::write_file_atomic(*path, text); !written)
    return error_response_owned(409, "The report couldn't be saved there: " + written.error().text);
  // "bytes" is the length of the text in bytes, not in characters.
  return json_response(200, json{{"bytes", text.size()}, {"file", path->string()}, {"ok", true}});
}

}  // namespace vt::app
