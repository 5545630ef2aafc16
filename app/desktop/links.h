// Opening links that leave the program in the user's default handler for
// their scheme (normally the web browser).
#pragma once

#include <functional>
#include <string>

#include "os/result.h"

namespace vt::app {

// The opener used by `open_in_browser`; tests swap it to see what would open.
using LinkOpener = std::function<Status(const std::string& url)>;
void set_link_opener(LinkOpener opener);  // empty: the desktop's opener

// Hands `url` to the desktop opener as one argument (never a shell line) and
// says whether it was handed over. Failures are not reported beyond that.
bool open_in_browser(const std::string& url);

// The routes' rule: only links beginning with exactly "https://".
bool is_https_link(const std::string& url);

}  // namespace vt::app
