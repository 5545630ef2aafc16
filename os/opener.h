// Opening addresses and files with the user's programs: xdg-open with an
// argument list (never a shell line), so nothing in an address is run.
#pragma once

#include <string>

#include "os/result.h"

namespace vt::os {

// Starts the opener without waiting for it. Fails when it cannot be started.
Status open_url(const std::string& url);
Status open_path(const std::string& path);
// Shows the file's folder.
Status reveal_path(const std::string& path);

}  // namespace vt::os
