// The environment of a program started by a test: its home and XDG folders
// inside the test's folder, the simulated MIDI devices, and no session bus,
// Wayland display or controllers of the machine. Called in the child between
// fork and exec.
#pragma once

#include <stdlib.h>

#include "test_folder.h"

namespace vt::test {

inline void point_program_home_at(const TestFolder& home) {
  setenv("HOME", home.path().c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  unsetenv("WAYLAND_DISPLAY");
  setenv("VANTZ_MIDI", "sim", 1);
}

}  // namespace vt::test
