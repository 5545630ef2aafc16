/*
 * Feeds folder ids from any calling thread to a single worker through two pieces of shared state:
 * the queue, guarded by scan_queue_mu, and the scan_running flag, which says who owns the
 * draining. A request appends its id first and tests the flag second; the worker drains first,
 * lowers the flag and then looks again, and that pairing keeps a late request from being stranded.
 * For each id the worker resolves the folder's present mount from the catalogue, runs the scan,
 * publishes the outcome in the shared ScanState and bumps the library's revision.
 */
#include "vt-library/scan_queue.h"

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <thread>

#include "os/thread.h"
#include "vt-library/library.h"
#include "vt-library/path_text.h"
#include "vt-library/scan.h"
#include "vt-library/track.h"

namespace vt::library {

void queue_scan(const std::shared_ptr<Library>& library, int64_t root_id) {
  {
    // The inner block releases the queue mutex before the flag is touched or a thread started, so
    // the new worker can take the id at once.
    std::lock_guard lock(library->scan_queue_mu);
    auto& q = library->scan_queue;
    // Only waiting ids are compared. The worker pops an id before scanning it, so a request for
    // the folder being scanned is queued and gives it a second pass.
    if (std::find(q.begin(), q.end(), root_id) == q.end()) q.push_back(root_id);
  }
  // exchange returns the old value, so of several callers arriving together just one sees false
  // and goes on to start the thread.
  if (library->scan_running.exchange(true)) return;  // the running worker takes it
  // The lambda copies the shared_ptr, which keeps the library alive for as long as the detached
  // worker runs.
  auto started = os::spawn_detached({"library-scan"}, [library] { scan_worker(library); });
  // The flag is already up here. Carrying on without a thread would make later requests return
  // early and wait for a worker that does not exist.
  if (!started) {
    std::fprintf(stderr, "broken invariant: scan thread: %s\n", started.error_text().c_str());
    std::abort();
  }
}

void rescan_all_roots(const std::shared_ptr<Library>& library) {
  auto roots = list_roots(*library);
  if (!roots) return;
  for (const auto& r : *roots) {
    if (r.available) queue_scan(library, r.id);
  }
}

void unqueue_scan(Library& library, int64_t root_id) {
  std::lock_guard lock(library.scan_queue_mu);
  auto& q = library.scan_queue;
  // A folder the worker has already taken is no longer in the queue, so this does not stop its
  // scan.
  q.erase(std::remove(q.begin(), q.end(), root_id), q.end());
}

size_t queued_scans(Library& library) {
  std::lock_guard lock(library.scan_queue_mu);
  return library.scan_queue.size();
}

namespace {

std::optional<int64_t> take_next(Library& library) {
  std::lock_guard lock(library.scan_queue_mu);
  if (library.scan_queue.empty()) return std::nullopt;
  int64_t id = library.scan_queue.front();
  library.scan_queue.pop_front();
  return id;
}

// The folder's scan target when it can be scanned now.
std::optional<ScanTarget> look_up_folder(Library& library, int64_t root_id) {
  // The library's lock is held only for this lookup and is released on return, before the long
  // scan begins.
  auto conn = library.lock();
  auto st = conn->prepare(
      "SELECT v.last_mount, r.rel_path, v.mounted, r.volume_id, v.volume_key FROM roots r "
      "JOIN volumes v ON v.id = r.volume_id WHERE r.id = ?1");
  if (!st) return std::nullopt;
  auto row = st->bind(1, root_id).step();
  if (!row || !*row) return std::nullopt;
  // Column 2 is the mounted flag and column 0 the last mount path. Both are needed: without a
  // mounted drive and its path there is no folder to build root_path from.
  if (st->int64(2) != 1 || st->is_null(0)) return std::nullopt;
  ScanTarget t;
  t.db_path = library.db_path();
  t.root_id = root_id;
  t.volume_id = st->int64(3);
  t.volume_key = st->text(4);
  t.root_path = join_mount_path(st->text(0), st->text(1));
  return t;
}

void scan_folder(Library& library, const ScanTarget& target) {
  ScanState& state = library.scan_state();
  reset_scan_state(state, target.root_id);
  auto started_at = ScanClock::now();
  auto result = scan_root(target, state, started_at);
  // Stored before the final phase, so a reader that sees the scan ended also finds its full
  // duration.
  state.elapsed_ms.store(uint64_t(
      std::chrono::duration_cast<std::chrono::milliseconds>(ScanClock::now() - started_at).count()));
  if (result) {
    state.phase.store(uint8_t(*result ? ScanPhase::Done : ScanPhase::Cancelled));
  } else {
    {
      // The text goes in before the phase turns Failed, so whoever sees that phase can already
      // read the reason.
      std::lock_guard lock(state.message_mu);
      state.message = result.error_text();
    }
    state.phase.store(uint8_t(ScanPhase::Failed));
  }
}

}  // namespace

void scan_worker(const std::shared_ptr<Library>& library) {
  os::lower_to_background_priority();
  for (;;) {
    while (auto id = take_next(*library)) {
      // An id whose folder is gone or whose drive is not mounted is dropped without a scan and
      // without touching ScanState; the revision is still bumped.
      if (auto target = look_up_folder(*library, *id)) scan_folder(*library, *target);
      library->bump_rev();
    }
    // Clear the flag before the last look: a request that appends after the
    // look sees the flag down and starts a worker of its own.
    library->scan_running.store(false);
    {
      std::lock_guard lock(library->scan_queue_mu);
      if (library->scan_queue.empty()) return;
    }
    // Work arrived after the drain. If its sender has already raised the flag, exchange gives true
    // and this thread leaves the queue to that worker; if not, this thread takes the flag back and
    // drains again. Either way one worker remains.
    if (library->scan_running.exchange(true)) return;  // a new worker took over
  }
}

void start_startup_rescan(std::shared_ptr<Library> library, std::chrono::milliseconds delay) {
  (void)os::spawn_detached({"library-rescan"}, [library = std::move(library), delay]() mutable {
    // The captured pointer keeps the library alive through the delay; it is let go once the
    // folders are queued.
    std::this_thread::sleep_for(delay);
    rescan_all_roots(library);
    library.reset();
  });
}

}  // namespace vt::library
