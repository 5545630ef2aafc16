// Opening addresses and files with the user's programs, and showing a file
// in the file manager.
//
// An address or file goes to xdg-open, with an argument list (never a shell
// line, so nothing in an address is run), and where xdg-open says it could
// not, to GIO's default handler for its scheme or type. Each call waits for
// that verdict: xdg-open's exit status, or, when xdg-open is still running
// after a few seconds (on a desktop it knows no tool for, it runs the
// browser itself and lasts as long as the browser), that it started one.
#pragma once

#include <string>

#include "os/result.h"

namespace vt::os {

// Fails when neither xdg-open nor GIO found a program that took it.
Status open_url(const std::string& url);
Status open_path(const std::string& path);
// Asks the file manager to show the file selected (the file-manager D-Bus
// interface's ShowItems); where none answers, opens its folder instead.
Status reveal_path(const std::string& path);

}  // namespace vt::os
