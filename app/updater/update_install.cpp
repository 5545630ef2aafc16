/*
 * Moves a staged package out of the shared status under its lock, verifies it once more and hands
 * it either to the configured installer command or to an in-place replacement of the executable.
 * The checking, writing and starting work on local copies after the status lock is dropped, and
 * the instance lock is given up only once the signature holds. The start-up tidy picks the
 * executable by the same rule, so it looks beside the file an earlier replacement was writing to.
 */
#include "app/updater/update_install.h"

#include <optional>
#include <string>
#include <system_error>

#include "app/state.h"
#include "app/updater/minisign.h"
#include "os/files.h"
#include "os/process.h"
#include "os/single_instance.h"

namespace vt::app {

bool install_ready_update(UpdaterState& updater) {
  std::optional<AnnouncedUpdate> update;
  std::optional<std::string> package;
  bool restart = false;
  {
    std::lock_guard lock(updater.status.mu);
    UpdateStatus& st = updater.status.value;
    if (st.state != "ready") return false;
    // Both values leave the status here, so a second call still finds "ready" but stops at the
    // empty check below.
    update = std::move(st.available);
    st.available.reset();
    package = std::move(st.staged);
    st.staged.reset();
    restart = st.restart;
  }
  if (!update || !package) return false;
  const UpdaterConfig& config = updater.config;
  auto check = check_update_signature(config.public_key, *package, update->signature, update->version);
  if (check.verdict != SignatureVerdict::valid) return false;

  if (config.release_instance_lock)
    config.release_instance_lock();
  else
    os::SingleInstance::release();

  if (!config.installer_command.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(config.package_dir, ec);
    // The version is a checked semantic version: letters, digits, ".", "-" and "+" only.
    auto file = config.package_dir / ("vantz-tolve-dj-" + update->version + ".package");
    if (!os::write_file_atomic(file, *package)) return false;
    auto started = os::spawn_detached_process({config.installer_command, file.string(), update->version,
                                               restart ? "restart" : "no-restart",
                                               std::to_string(os::current_pid())});
    // True means only that the command started; it runs detached, so its own result isn't known
    // here.
    return started.ok();
  }

  auto exe = config.executable.empty() ? os::current_executable() : config.executable;
  if (exe.empty() || !os::replace_executable(exe, *package)) return false;
  // Installed; a relaunch that fails to start leaves the program closed.
  if (restart) (void)os::spawn_detached_process({exe.string()});
  return true;
}

void remove_interrupted_install(const UpdaterConfig& config) {
  auto exe = config.executable.empty() ? os::current_executable() : config.executable;
  if (!exe.empty()) os::remove_interrupted_replacements(exe);
}

}  // namespace vt::app
