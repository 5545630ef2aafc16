/*
 * Drives the updater's status from check to download to restart request. A check ends in
 * "available", "upToDate" or "error"; a download of the announced release ends in "ready" or
 * "error"; a restart request marks a "ready" package and asks the main window to close. The status
 * is changed under its mutex in short steps, and the mutex is released before network work and
 * before posting, because building the posted status takes it again. A generation number ties a
 * running download to the announcement it began with. The timer pass chains check and download,
 * then books the next pass.
 */
#include "app/updater/updater.h"

#include <nlohmann/json.hpp>

#include "app/account/website.h"
#include "app/config.h"
#include "app/desktop/main_window.h"
#include "app/runtime.h"
#include "app/state.h"
#include "app/updater/update_installer.h"
#include "app/updater/update_versions.h"
#include "app/version.h"
#include "os/clock.h"
#include "os/shell.h"
#include "vt-audio/recorder/recorder.h"

namespace vt::app {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr auto kPostEvery = std::chrono::milliseconds(250);

UpdaterState& updater_of(const AppHandle& app) { return app.state->updater; }

Clock::time_point monotonic_now(const UpdaterConfig& config) {
  return config.monotonic ? config.monotonic() : Clock::now();
}

// The rule of `compare_update_versions` for a release already announced.
bool still_counts(std::string_view channel, std::string_view version) {
  return compare_update_versions(channel, kAppVersion, version);
}

// The caller must hold the status mutex; this function doesn't take it, so it can be used in the
// middle of a change.
json status_json_locked(const UpdateStatus& st, const UpdatePrefs& prefs) {
  json j = json::object();
  j["autoCheck"] = prefs.auto_check;
  if (st.available) {
    json a = json::object();
    a["version"] = st.available->version;
    a["notes"] = st.available->notes ? json(*st.available->notes) : json(nullptr);
    a["date"] = st.available->date ? json(*st.available->date) : json(nullptr);
    j["available"] = std::move(a);
  } else {
    j["available"] = nullptr;
  }
  j["channel"] = prefs.channel;
  j["current"] = std::string(kAppVersion);
  j["error"] = st.error ? json(*st.error) : json(nullptr);
  j["installOnExit"] = st.state == "ready";
  j["lastCheck"] = st.last_check;
  j["progress"] = json{{"received", st.received}, {"total", st.total ? json(*st.total) : json(nullptr)}};
  j["restart"] = st.restart;
  j["state"] = st.state;
  return j;
}

// Without a runtime the task runs right here, before the call returns. The caller must therefore
// not hold the status mutex, which the download takes itself.
void spawn_task(const AppHandle& app, std::function<void()> task) {
  if (app.runtime)
    app.runtime->spawn(std::move(task));
  else
    task();
}

void update_check_pass(const AppHandle& app, const UpdateTimer& timer) {
  UpdaterState& updater = updater_of(app);
  // Read afresh on each pass, so switching the automatic check on or off takes effect at the next
  // pass without touching the timer.
  UpdatePrefs prefs = update_prefs_snapshot(updater);
  if (prefs.auto_check && app.state->net.online()) {
    (void)check_for_update(app);
    bool available = false;
    {
      std::lock_guard lock(updater.status.mu);
      // The state decides, not whether a release is stored: after a failed check an older release
      // may still be there, but the state is "error" and no download starts.
      available = updater.status.value.state == "available";
    }
    if (available) (void)start_update_download(app);
  }
  // Booked after the check has returned, and also when this pass skipped it, so being offline or
  // having checks switched off doesn't end the chain.
  timer(kUpdatePassEvery, [app, timer] { update_check_pass(app, timer); });
}

}  // namespace

UpdaterConfig program_updater_config(const std::filesystem::path& data_dir, std::string user_agent) {
  // The executable, the lock release and the clock stay empty, which selects this process's file,
  // the program's own instance lock and the steady clock.
  UpdaterConfig c;
  c.origin = std::string(website_origin());
  HttpClientSettings settings = https_client_settings(c.origin);
  settings.follow_redirects = true;  // release stores hand packages over to their file hosts
  settings.max_redirects = 5;
  settings.max_body_bytes = size_t(1) << 20;  // manifests; packages are streamed
  c.client = std::make_shared<HttpClient>(settings);
  c.user_agent = std::move(user_agent);
  c.public_key = std::string(updater_public_key());
  c.installer_command = std::string(update_installer_command());
  c.package_dir = data_dir / "cache" / "updates";
  return c;
}

UpdatePrefs update_prefs_snapshot(const UpdaterState& updater) { return updater.prefs.get(); }

json update_status_json(const UpdaterState& updater) {
  std::lock_guard lock(updater.status.mu);
  return status_json_locked(updater.status.value, update_prefs_snapshot(updater));
}

void post_update_status(const AppHandle& app) {
  // Without a shell, a state or a main window there is nobody to tell, and the status simply stays
  // as it is.
  if (!app.shell || !app.state) return;
  auto main = app.shell->window(kMainWindowLabel);
  if (!main) return;
  json message = json::object();
  message["vantzUpdate"] = update_status_json(updater_of(app));
  main->webview().post_message_json(message.dump());
}

json check_for_update(const AppHandle& app) {
  UpdaterState& updater = updater_of(app);
  {
    std::lock_guard lock(updater.status.mu);
    UpdateStatus& st = updater.status.value;
    // Testing and setting the state under one lock lets just one of two simultaneous calls go on;
    // the other gets the current status. A staged package or a running download is not disturbed
    // by a check.
    if (st.state == "ready" || st.state == "downloading" || st.state == "checking") {
      return status_json_locked(st, update_prefs_snapshot(updater));
    }
    st.state = "checking";
    st.error.reset();
  }
  post_update_status(app);

  const UpdaterConfig& config = updater.config;
  std::string channel = update_prefs_snapshot(updater).channel;
  std::string url = config.origin + "/downloads/windows/" + channel + ".json";
  ReleaseCheck outcome;
  // Set before the address check, so a refused address ends in the error branch below with its own
  // text.
  outcome.kind = ReleaseCheck::Kind::failed;
  if (auto st = check_update_address(config, url); !st) {
    outcome.text = st.error_text();
  } else {
    HeaderList headers;
    headers.add("User-Agent", config.user_agent);
    headers.add("X-Vantz-Client", "desktop/" + std::string(kAppVersion));
    outcome = check_release(config, url, headers, [channel](std::string_view version) {
      return compare_update_versions(channel, kAppVersion, version);
    });
    // A missing or unusable manifest counts as no release: the page shows "upToDate" and not an
    // error. Other failures, such as a broken connection, stay errors.
    if (outcome.kind == ReleaseCheck::Kind::failed && outcome.text == kNoValidRelease)
      outcome.kind = ReleaseCheck::Kind::none;
  }

  {
    std::lock_guard lock(updater.status.mu);
    UpdateStatus& st = updater.status.value;
    // Failed checks are timed too; a call that returned early above leaves the old time.
    st.last_check = int64_t(os::unix_ms());
    switch (outcome.kind) {
      case ReleaseCheck::Kind::update:
        st.available = std::move(outcome.update);
        st.state = "available";
        break;
      case ReleaseCheck::Kind::none:
        st.available.reset();
        st.state = "upToDate";
        break;
      case ReleaseCheck::Kind::failed:
        // `available` is kept here, so a release found by an earlier check can still be downloaded
        // after a failed one.
        st.state = "error";
        // When the network is known to be offline, the fixed offline text replaces the request's
        // own error.
        st.error = app.state->net.online() ? "Couldn't check for updates: " + outcome.text : std::string(kCheckOffline);
        break;
    }
  }
  post_update_status(app);
  return update_status_json(updater);
}

json update_settings(const AppHandle& app, const json& body) {
  UpdaterState& updater = updater_of(app);
  UpdatePrefs prefs = update_prefs_snapshot(updater);
  bool channel_changed = false;
  if (body.is_object()) {
    if (auto c = body.find("channel"); c != body.end() && c->is_string()) {
      const auto& text = c->get_ref<const std::string&>();
      // Other texts are ignored and the old channel stays, which matters because the channel
      // becomes part of the manifest address.
      if (text == "beta" || text == "stable") {
        channel_changed = text != prefs.channel;
        prefs.channel = text;
      }
    }
    if (auto a = body.find("autoCheck"); a != body.end() && a->is_boolean()) prefs.auto_check = a->get<bool>();
  }
  // Stored and written under one lock, so the file never ends older than memory.
  save_update_prefs(updater, prefs);
  if (channel_changed) {
    std::lock_guard lock(updater.status.mu);
    UpdateStatus& st = updater.status.value;
    // A release that also counts on the new channel survives, along with its download or staged
    // package: 1.3.0 stays after a move from "beta" to "stable", while 1.3.0-rc.1 is dropped.
    if (!st.available || !still_counts(prefs.channel, st.available->version)) {
      st.available.reset();
      st.staged.reset();
      st.restart = false;
      st.state = "idle";
      ++st.generation;
    }
  }
  post_update_status(app);
  return update_status_json(updater);
}

Result<json> start_update_download(const AppHandle& app) {
  UpdaterState& updater = updater_of(app);
  AnnouncedUpdate update;
  uint64_t generation = 0;
  json started;
  {
    std::lock_guard lock(updater.status.mu);
    UpdateStatus& st = updater.status.value;
    if (st.state == "ready" || st.state == "downloading") return status_json_locked(st, update_prefs_snapshot(updater));
    if (!st.available) return Error{std::string(kNoUpdateToDownload)};
    // Copied, not moved: the page goes on showing the release, and a failed download can be
    // started again from it.
    update = *st.available;
    // Taken under the same lock as the release, so the two belong together; the download later
    // compares this number with the current one.
    generation = st.generation;
    st.state = "downloading";
    st.received = 0;
    st.total.reset();
    st.error.reset();
    // Captured before the task is spawned, since without a runtime the whole download has finished
    // by the time `spawn_task` returns.
    started = status_json_locked(st, update_prefs_snapshot(updater));
  }
  post_update_status(app);
  spawn_task(app, [app, update = std::move(update), generation]() mutable {
    download_update(app, std::move(update), generation);
  });
  // The status as this call left it: the download may already have moved on.
  return started;
}

void download_update(const AppHandle& app, AnnouncedUpdate update, uint64_t generation) {
  UpdaterState& updater = updater_of(app);
  const UpdaterConfig& config = updater.config;
  Clock::time_point last_post = monotonic_now(config);
  auto on_chunk = [&](uint64_t chunk, std::optional<uint64_t> total) {
    {
      std::lock_guard lock(updater.status.mu);
      UpdateStatus& st = updater.status.value;
      // Tested before the counters are touched, so a voided download can't add its bytes to the
      // progress of a newer one.
      if (st.generation != generation) return false;  // voided by a channel change
      st.received += chunk;
      st.total = total;
    }
    Clock::time_point now = monotonic_now(config);
    // Limits progress posts to one per 250 ms: with pieces at 100, 200 and 260 ms, only the third
    // posts. A configured clock that steps back posts nothing and doesn't produce a negative
    // interval.
    if (now > last_post && now - last_post > kPostEvery) {
      last_post = now;
      post_update_status(app);
    }
    return true;
  };
  PackageDownload outcome = download_package(config, update, on_chunk);
  {
    std::lock_guard lock(updater.status.mu);
    UpdateStatus& st = updater.status.value;
    // The channel may also change after the last piece, while the signature is being checked, so
    // the generation is compared once more before anything is stored. A voided download leaves
    // without posting; the settings change has posted already.
    if (outcome.kind == PackageDownload::Kind::stopped || st.generation != generation) return;
    switch (outcome.kind) {
      case PackageDownload::Kind::verified:
        // The bytes and "ready" are set under one lock, so a reader that sees "ready" under it
        // also finds the package.
        st.staged = std::move(outcome.bytes);
        st.state = "ready";
        break;
      case PackageDownload::Kind::not_signed:
        st.state = "error";
        st.error = std::string(kUpdateNotSigned);
        break;
      case PackageDownload::Kind::wrong_version:
        st.state = "error";
        st.error = std::string(kUpdateWrongVersion);
        break;
      case PackageDownload::Kind::failed:
      case PackageDownload::Kind::stopped:
        st.state = "error";
        st.error = "The update didn't download: " + outcome.text;
        break;
    }
  }
  post_update_status(app);
}

Status update_restart(const AppHandle& app) {
  AppState& state = *app.state;
  PlaybackSnapshot playback = state.playback.get();
  // A program without a recorder counts as idle.
  std::string recorder = state.audio.recorder ? audio::recorder_status_snapshot(state.audio).state : "idle";
  bool recorder_busy = recorder == "recording" || recorder == "paused";
  // Asked before the package is looked at, so playing decks or a recording, even a paused one,
  // refuse the restart whether or not an update is ready.
  if (playback.decks_playing != 0 || playback.recording || recorder_busy) return Error{std::string(kRestartBusy)};
  {
    std::lock_guard lock(state.updater.status.mu);
    UpdateStatus& st = state.updater.status.value;
    if (st.state != "ready") return Error{std::string(kDownloadFirst)};
    // Nothing is installed here. The flag waits in the status until `install_ready_update` reads
    // it and decides whether to start the program again.
    st.restart = true;
  }
  post_update_status(app);
  if (app.shell)
    if (auto main = app.shell->window(kMainWindowLabel)) main->request_close();
  return {};
}

void spawn_update_check_task(const AppHandle& app, UpdateTimer timer) {
  if (!app.state) return;
  if (!timer) {
    Runtime* runtime = app.runtime;
    // Without a given timer or a runtime, no automatic checks are scheduled. The runtime is
    // captured as a plain pointer, so it must outlive the timer.
    if (!runtime) return;
    timer = [runtime](std::chrono::milliseconds delay, std::function<void()> task) {
      (void)runtime->after(delay, std::move(task));
    };
  }
  timer(kFirstUpdatePass, [app, timer] { update_check_pass(app, timer); });
}

}  // namespace vt::app
