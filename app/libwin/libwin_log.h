// The library window's trace log, "library-window.log" in the data folder:
// one entry a line, "<ms since 1970> <text>\n", written by every step of the
// window's life so a stalled or failed undock can be read back. Before an
// entry is added, a file past 64 KiB is cut to its second half at a line
// boundary.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.h"

namespace vt::app {

inline constexpr const char* kLibWinLogFile = "library-window.log";
inline constexpr size_t kLibWinLogLimit = 65536;

// Never fails towards the caller: a log that cannot be written is skipped.
// Carriage returns and line feeds in `text` become spaces.
void append_libwin_log(const AppHandle& app, std::string_view text);

// The log's last `count` lines, in file order, without their line ends; none
// when the file is missing, unreadable or not UTF-8. Read without the
// writers' lock.
std::vector<std::string> libwin_log_tail(const AppHandle& app, size_t count);

// The second half of a log past the limit: from just after the first line
// feed at or after its middle, else from the first character boundary there.
std::string_view libwin_log_second_half(std::string_view text);

}  // namespace vt::app
