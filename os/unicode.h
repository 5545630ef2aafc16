// Text conversions between the platform's UTF-16 and our UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vt::os {

// Appends one code point as UTF-8.
void append_utf8(std::string& out, uint32_t code_point);

// `utf16_to_utf8` replaces unpaired surrogates by U+FFFD; the strict form
// gives nothing for them.
std::string utf16_to_utf8(const std::u16string& text);
std::optional<std::string> utf16_to_utf8_strict(const std::u16string& text);
// Invalid UTF-8 becomes U+FFFD.
std::u16string utf8_to_utf16(const std::string& text);

// Well-formed UTF-8: no overlong forms, surrogates or values past U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Full Unicode lower-case mapping in the root locale (not ASCII only).
std::string unicode_lower(std::string_view text);

}  // namespace vt::os
