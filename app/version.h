// The program's version, the one place it is written.
#pragma once

#include <string_view>

namespace vt::app {

inline constexpr std::string_view kAppVersion = "1.0.11";

}  // namespace vt::app
