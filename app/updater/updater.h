// The updater: its status and settings as the page sees them, the check for
// a newer release, the download and signature check of its package, the
// restart into it, and the automatic task that checks every two hours.
//
// Locks: the status lock is taken before the prefs lock, never the other way
// round, and neither is held across the network, a file write or a post to
// the page. The package stays in memory until the exit step installs it
// (update_install.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "app/app_handle.h"
#include "app/store/settings.h"
#include "app/updater/update_status.h"
#include "os/result.h"

namespace vt::app {

struct UpdaterState;

inline constexpr std::string_view kNoUpdateToDownload = "There's no update to download. Check for updates first.";
inline constexpr std::string_view kRestartBusy =
    "Decks are playing or a recording is running. The update installs when you close Vantz Tolve DJ, or stop "
    "playback and choose Restart now.";
inline constexpr std::string_view kDownloadFirst = "Download the update first.";
inline constexpr std::string_view kUpdateNotSigned =
    "The downloaded update isn't signed by Vantz Tolve, so it was not installed.";
inline constexpr std::string_view kUpdateWrongVersion =
    "The downloaded update was signed for a different version than the one announced, so it was not installed.";
inline constexpr std::string_view kCheckOffline = "You're offline: updates are checked when the internet is back.";

// The program's way to releases: the built origin, public key and installer
// command, a client that follows redirects, and packages waiting in
// "cache/updates" of the data folder.
UpdaterConfig program_updater_config(const std::filesystem::path& data_dir, std::string user_agent);

UpdatePrefs update_prefs_snapshot(const UpdaterState& updater);

// {autoCheck, available, channel, current, error, installOnExit, lastCheck,
// progress: {received, total}, restart, state}, keys in that (byte) order.
nlohmann::json update_status_json(const UpdaterState& updater);

// {"vantzUpdate": status} to the main window's page, when there is one.
void post_update_status(const AppHandle& app);

// One check of the channel's manifest; never fails (a failure ends in
// "error"), and does nothing while checking, downloading or ready.
nlohmann::json check_for_update(const AppHandle& app);

// Applies "channel" and "autoCheck" of `body` (null when the body is not
// JSON), rewrites "updates.json", and voids an announced update the new
// channel doesn't take.
nlohmann::json update_settings(const AppHandle& app, const nlohmann::json& body);

// Starts the download of the announced update as a task of its own.
Result<nlohmann::json> start_update_download(const AppHandle& app);

// The download task: counters per chunk, a post at most every 250 ms, then
// "ready" with the verified package or "error". A download whose update a
// channel change voided (`generation` no longer current) stops and writes
// nothing.
void download_update(const AppHandle& app, AnnouncedUpdate update, uint64_t generation);

// Refuses while decks play or a recording runs and until an update is ready;
// then marks the restart and asks the main window to close.
Status update_restart(const AppHandle& app);

// Runs `task` once `delay` has passed; the program's waits on the task
// runtime's timers, tests' on a clock they move.
using UpdateTimer = std::function<void(std::chrono::milliseconds delay, std::function<void()> task)>;

inline constexpr std::chrono::milliseconds kFirstUpdatePass{20'000};
inline constexpr std::chrono::milliseconds kUpdatePassEvery{7'200'000};

// The automatic task: a pass 20 s after start, then 7200 s after the end of
// each pass. A pass checks and starts the download of what it finds, only
// with automatic checks on and while online. Empty `timer`: the runtime's.
void spawn_update_check_task(const AppHandle& app, UpdateTimer timer = {});

}  // namespace vt::app
