/*
 * Builds the application state from the data folder and takes it apart again, and stores changed
 * preferences in memory and on disk. Creation runs in dependency order: the HTTP client and the
 * library first, then the stores and settings files, then the credentials, and last the web link,
 * which is built over the client, net, account and credentials. A library that does not open ends
 * creation early, and the part-built state is freed with its owner.
 */
#include "app/state.h"

#include <system_error>

#include "app/updater/updater.h"
#include "app/version.h"
#include "os/clock.h"
#include "os/process.h"

namespace vt::app {

namespace fs = std::filesystem;

void save_prefs(PrefsState& prefs, const Prefs& value) {
  std::lock_guard lock(prefs.prefs.mu);
  prefs.prefs.value = value;
  (void)write_prefs(prefs.path, value);
}

void save_update_prefs(UpdaterState& updater, const UpdatePrefs& value) {
  std::lock_guard lock(updater.prefs.mu);
  updater.prefs.value = value;
  (void)write_update_prefs(updater.path, value);
}

Result<std::unique_ptr<AppState>> AppState::create(fs::path data_dir,
                                                  std::unique_ptr<os::CredentialStore> credentials) {
  auto s = std::make_unique<AppState>();

  s->client = std::make_shared<HttpClient>(https_client_settings(website_origin()));

  auto library = library::open_library(data_dir);
  if (!library) return library.error();
  s->library = std::move(library).value();

  s->net.set_start_time(int64_t(os::unix_ms()));

  fs::path api_cache = data_dir / "cache" / "api";
  std::error_code ec;
  fs::create_directories(api_cache, ec);  // a failure is ignored

  s->account.device_id = load_or_create_device_id(data_dir / "device.json");
  s->account.api_cache_dir = std::move(api_cache);

  s->midi = std::make_shared<midi::MidiService>();
  s->dropped_paths = std::make_shared<DroppedPathStore>();
  s->stems = std::make_shared<StemsCache>(data_dir);
  s->recording = std::make_shared<RecordingSettings>(data_dir);
  s->audio = audio::create_audio_engine(data_dir / "audio.json");

  s->prefs.path = data_dir / "desktop.json";
  s->prefs.prefs.set(read_prefs(s->prefs.path));

  s->session = open_session(data_dir / "session.json", os::current_pid(), os::unix_ms(), kAppVersion);

  s->updater.path = data_dir / "updates.json";
  s->updater.prefs.set(read_update_prefs(s->updater.path));

  s->credentials = credentials ? std::move(credentials) : os::make_secret_service_store();
  s->web = std::make_unique<WebLink>(std::string(website_origin()), s->client, s->net, s->account,
                                     *s->credentials);
  // The user agent is taken from the web link, so this has to follow its creation.
  s->updater.config = program_updater_config(data_dir, user_agent(*s->web));

  // Moved last, since the paths above are all derived from it.
  s->data_dir = std::move(data_dir);
  return s;
}

// The web link goes before the client it was given. Fields not reset here are destroyed after the
// body, in reverse order of declaration.
AppState::~AppState() {
  // Shared handles go in field order; their last holder frees them.
  web.reset();
  client.reset();
  library.reset();
  midi.reset();
  dropped_paths.reset();
}

}  // namespace vt::app
