// The exit step's installation of a staged update. The package is checked
// again against the public key and the announced version; only then is it
// written anywhere or run. With an installer command configured, the package
// goes to a file and the command is started with [command, file, version,
// "restart" or "no-restart", our pid]; without one, the package replaces our
// executable, and the new one is started when the user asked for a restart.
// Programs are started directly and detached, never through a shell.
#pragma once

namespace vt::app {

struct UpdaterState;

// Takes a "ready" update out of the status (the state text stays "ready")
// and installs it. The single-instance lock is released first, so a
// relaunched program does not hand over to this ending one. True when the
// installation went ahead: the caller then ends the process at once. Every
// failure is silent.
bool install_ready_update(UpdaterState& updater);

struct UpdaterConfig;

// The start-up's tidy after an install at exit that was cut short (the
// process killed while it wrote the new program file): removes the half
// written file beside the executable. One still being written is left alone.
void remove_interrupted_install(const UpdaterConfig& config);

}  // namespace vt::app
