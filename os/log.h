// The program's diagnostic lines: what libraries tell us that no caller asked
// for (ALSA's own error printing, for one). There is no log file; a line goes
// to standard error, tagged by its source, unless a test installs a sink.
#pragma once

#include <functional>
#include <string_view>

namespace vt::os {

void log_line(std::string_view source, std::string_view text);
// Replaces where lines go; an empty sink restores standard error.
void set_log_sink(std::function<void(std::string_view source, std::string_view text)> sink);

}  // namespace vt::os
