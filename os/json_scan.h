// A look at a JSON text's structure without parsing it.
#pragma once

#include <string_view>

namespace vt::os {

// Calls `on(c)` for each byte of `text` outside its JSON strings (escapes
// followed), in order, until it returns false; false then. Lets a reader
// weigh a text's structure (its brackets, its commas) before parsing it.
template <class On>
bool each_byte_outside_strings(std::string_view text, On&& on) {
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (!on(c)) return false;
  }
  return true;
}

}  // namespace vt::os
