// Decoding of URL text: percent-decoding and turning the resulting bytes into
// UTF-8 text with every invalid sequence replaced by U+FFFD, the way browsers
// decode form data and paths.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace vt::app {

// "%XY" with two hex digits becomes that byte; a "%" not followed by two hex
// digits stays as it is. "+" is left alone.
std::string percent_decode_bytes(std::string_view text);

// The bytes as UTF-8, each maximal invalid subpart replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// percent_decode_bytes followed by utf8_lossy.
std::string percent_decode_lossy(std::string_view text);

// application/x-www-form-urlencoded parsing of a query (without "?"): empty
// pieces skipped, "+" is a space, percent-decoded, invalid UTF-8 replaced; a
// key given twice keeps its last value.
std::unordered_map<std::string, std::string> parse_query_params(std::string_view query);

}  // namespace vt::app
