#include "app/http/http_headers.h"

namespace vt::app {

bool is_visible_ascii(std::string_view value) {
  for (unsigned char c : value)
    if (!(c == '\t' || (c >= 32 && c <= 126))) return false;
  return true;
}

bool has_control_character(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 32 && c != '\t') || c == 127) return true;
  return false;
}

}  // namespace vt::app
