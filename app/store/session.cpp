/*
 * Keeps one small JSON record through which a run tells the next one how it ended. open_session
 * reads the marker left on disk before putting its own open one there; at exit on_run_event has
 * close_session read the file again and write it back closed. Reading goes through a strict schema
 * while writing joins the text by hand, so the key names in the two must stay the same. The mutex
 * in SessionInfo guards the restore answer alone, not the path or the previous marker.
 */
#include "app/store/session.h"

#include <cstdio>
#include <cstdlib>

#include "app/store/settings.h"
#include "app/state.h"
#include "app/updater/update_install.h"
#include "os/files.h"
#include "os/process.h"
#include "os/strict_json.h"

namespace vt::app {

namespace js = os::json_schema;

namespace {

const js::Type& marker_type() {
  static const js::Type t = js::record("Marker", {
                                                     js::field("pid", js::u32(), 0),
                                                     js::field("startedMs", js::u64(), 0),
                                                     js::field("closed", js::boolean(), false),
                                                     js::field("version", js::string(), ""),
                                                 });
  return t;
}

}  // namespace

std::optional<Marker> read_marker(std::string_view bytes) {
  auto r = os::read_strict(bytes, marker_type());
  if (!r) return std::nullopt;
  const auto& v = *r;
  return Marker{v["pid"].get<uint32_t>(), v["startedMs"].get<uint64_t>(), v["closed"].get<bool>(),
                v["version"].get<std::string>()};
}

std::string write_marker(const Marker& m) {
  // The version is the one free text here, so it alone goes through the JSON writer for quoting
  // and escaping.
  return "{\"pid\":" + std::to_string(m.pid) + ",\"startedMs\":" + std::to_string(m.started_ms) +
         ",\"closed\":" + (m.closed ? "true" : "false") + ",\"version\":" + os::dump_compact(m.version) + "}";
}

RestoreAnswer SessionInfo::answer() const {
  std::lock_guard lock(mu_);
  return answer_;
}

void SessionInfo::set_answer(RestoreAnswer answer) {
  std::lock_guard lock(mu_);
  answer_ = answer;
}

SessionInfo open_session(std::filesystem::path path, uint32_t pid, uint64_t now_ms, std::string_view version) {
  SessionInfo info;
  std::optional<Marker> old;
  // Must come before the write below, which replaces the previous run's marker.
  if (auto bytes = os::read_state_file(path)) old = read_marker(*bytes);
  // With pid 57 now, an open marker of pid 41 is kept as previous; a closed one, pid 0 or pid 57
  // itself is not.
  if (old && !old->closed && old->pid != 0 && old->pid != pid) info.previous = old;
  (void)os::write_file_atomic(path, write_marker(Marker{pid, now_ms, false, std::string(version)}));
  info.path = std::move(path);
  return info;
}

void close_session(const std::filesystem::path& path, uint32_t pid) {
  std::optional<Marker> m;
  if (auto bytes = os::read_state_file(path)) m = read_marker(*bytes);
  if (!m || m->pid != pid) return;  // another run's marker, or none
  // Flipping the flag on the marker just read keeps its start time and version.
  m->closed = true;
  (void)os::write_file_atomic(path, write_marker(*m));
}

void on_run_event(AppState* state, RunEvent event) {
  if (event != RunEvent::exit || !state) return;
  // The process leaves without closing the library's connection, which is
  // when SQLite would empty its log into the database file.
  if (state->library) library::checkpoint_library(*state->library);
  // Comes before the update step, because that branch can end the process and nothing after it
  // would run.
  close_session(state->session.path, os::current_pid());
  // Once the update is installed the program's files are the new version's:
  // leave at once, without destructors under the set-up's running threads.
  if (install_ready_update(state->updater)) {
    // _Exit does not flush the C streams, so buffered output would be lost without these two
    // calls.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
  }
}

}  // namespace vt::app
