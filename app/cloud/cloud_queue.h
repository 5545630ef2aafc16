// Songs kept offline get their copy without being played; other copies last
// only for the run of the program. The start-up tidy deletes copies that are
// not kept, corrects which copies the library records, removes stray ".part"
// files and queues the kept songs without a copy; the background fetch task
// downloads queued songs one after the other; each time the program comes
// back online the kept songs still without a copy are queued again.
//
// At most one fetch task exists: `start_cloud_fetch_task` and the task's end
// decide under the fetch state's lock, so no id is left queued with no task.
#pragma once

#include <chrono>
#include <stop_token>

#include "app/app_handle.h"

namespace vt::app {

// Once, at start-up, on a thread of its own.
void tidy_cloud_cache(const AppHandle& app);

// Starts the background fetch task when ids wait and none runs.
void start_cloud_fetch_task(const AppHandle& app);

// The background task: downloads the queue's songs until it is empty. A
// failure is kept as the last error; one that needs the internet or disk
// space empties the queue (its songs come back when the program is online
// again, at the next start, or when a keep-offline request names them).
void cloud_fetch_task(const AppHandle& app);

// Queues the kept songs without a copy that are not queued yet.
void requeue_kept_cloud_songs(const AppHandle& app);

// The online watcher: each change of the online flag to online requeues the
// kept songs. Lives until `stop` (never, in the program); `poll` only bounds
// how late it sees `stop`.
void watch_online_for_cloud(const AppHandle& app, std::stop_token stop = {},
                            std::chrono::milliseconds poll = std::chrono::seconds(5));

}  // namespace vt::app
