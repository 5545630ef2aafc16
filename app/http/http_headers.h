// Checks of header values that cross between the page, the program and the
// web service.
#pragma once

#include <string_view>

#include "app/protocol/request.h"

namespace vt::app {

// Visible ASCII (bytes 32 to 126) or tab.
bool is_visible_ascii(std::string_view value);

// True when the value holds a control character other than tab (a byte below
// 32, or 127), which would end or split the header on the wire.
bool has_control_character(std::string_view value);

}  // namespace vt::app
