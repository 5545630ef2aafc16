// `AppState`: the one shared application state, built once at set-up from the
// data folder and reached by every request task, route family, long-lived
// thread and the exit step until the process ends. Everything that changes
// after construction lives behind a lock or in an atomic inside it.
#pragma once

#include <filesystem>
#include <memory>

#include "app/account/auth.h"
#include "app/bridge/dropped_paths.h"
#include "app/cloud/cloud_fetch.h"
#include "app/http/http_client.h"
#include "app/account/net.h"
#include "app/playback.h"
#include "vt-midi/service.h"
#include "app/store/recording.h"
#include "app/power.h"
#include "app/desktop/taskbar.h"
#include "app/store/session.h"
#include "app/store/settings.h"
#include "app/store/stems_cache.h"
#include "app/updater/update_status.h"
#include "app/account/website.h"
#include "os/credentials.h"
#include "os/result.h"
#include "vt-audio/engine/engine.h"
#include "vt-library/library.h"

namespace vt::app {

struct PrefsState {
  std::filesystem::path path;  // "desktop.json"
  Guarded<Prefs> prefs;
};

struct UpdaterState {
  std::filesystem::path path;  // "updates.json"
  Guarded<UpdatePrefs> prefs;
  Guarded<UpdateStatus> status;
  UpdaterConfig config;
};

// Store new preferences and rewrite their file; a failed write is ignored
// (the new values stay in force). The lock is held across the write so the
// file always ends with the latest values.
void save_prefs(PrefsState& prefs, const Prefs& value);
void save_update_prefs(UpdaterState& updater, const UpdatePrefs& value);

struct AppState {
  // Fields in the order they are released (see the destructor).
  std::shared_ptr<HttpClient> client;
  NetState net;
  std::filesystem::path data_dir;
  AccountState account;
  std::shared_ptr<library::Library> library;
  std::shared_ptr<midi::MidiService> midi;
  std::shared_ptr<DroppedPathStore> dropped_paths;
  std::shared_ptr<StemsCache> stems;  // "cache/stems" and "stems.json" of the data folder
  std::shared_ptr<RecordingSettings> recording;  // "recording.json" of the data folder
  audio::AudioEngine audio;  // made from "audio.json"; opens no output until the engine start
  PrefsState prefs;
  PowerState power;
  SessionInfo session;
  UpdaterState updater;
  Guarded<PlaybackSnapshot> playback;
  TaskbarState taskbar;
  CloudSongs cloud;  // the fetch queue, downloads in progress, per-song fetch locks
  // The secret store of the refresh token and the web-service link over the
  // fields above (client, net, account).
  std::unique_ptr<os::CredentialStore> credentials;
  std::unique_ptr<WebLink> web;

  // Builds the state from an existing data folder. Fails only when the
  // library's waveform folder cannot be made (the system's text) or its
  // database cannot be opened; every settings problem falls back to defaults.
  // `credentials` null: the desktop's Secret Service.
  static Result<std::unique_ptr<AppState>> create(std::filesystem::path data_dir,
                                                  std::unique_ptr<os::CredentialStore> credentials = nullptr);

  AppState() = default;
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;
};

}  // namespace vt::app
