// Unicode handling of the texts devices report: port names and identity
// fields are cleaned once when listed, lower-cased for port keys, and cut to
// their last characters for the serial tail the page may see.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "os/unicode.h"

namespace vt::midi {

// Up to the first NUL, invalid UTF-8 replaced by U+FFFD, Unicode white space
// trimmed at both ends.
std::string clean_device_text(std::string_view text);

// Unicode white space removed at both ends (input must be valid UTF-8).
std::string_view trim_unicode_space(std::string_view text);

using os::unicode_lower;

// The last `count` Unicode scalar values, or the whole text when shorter.
std::string last_characters(std::string_view text, size_t count);

}  // namespace vt::midi
