// One running instance per user: a lock file and a Unix-domain socket in the
// user's runtime folder, both named after the application identifier. The
// first launch holds the lock and listens; a later launch sends its arguments
// and working folder to the first and is told to end.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "os/result.h"

namespace vt::os {

struct SecondLaunch {
  std::vector<std::string> args;
  std::string cwd;
};

class SingleInstance {
 public:
  // Called on the listener's thread for each later launch.
  using OnSecondLaunch = std::function<void(const SecondLaunch&)>;

  enum class Role { primary, handed_over };

  // `folder` empty: the runtime folder. When another instance holds the lock,
  // hands `launch` to it and answers handed_over; the caller then exits 0.
  static Result<Role> acquire(const std::string& app_id, const SecondLaunch& launch, OnSecondLaunch on_second,
                              std::filesystem::path folder = {});

  // Stops listening and releases the lock (the process's end does it too).
  static void release();
};

}  // namespace vt::os
