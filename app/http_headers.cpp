/*
 * Finds header fields by scanning them in the order they were added, and checks value bytes. A
 * single lookup lends a pointer into the map, which a later add may invalidate, while the lookup
 * of all values returns copies.
 */
#include "app/http_headers.h"

namespace vt::app {

bool header_name_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Only A to Z shift, as 'H' (72) to 'h' (104); other bytes must match exactly.
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : char(c); };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

const std::string* HeaderMap::first(std::string_view name) const {
  for (const auto& f : fields_)
    if (header_name_equals(f.name, name)) return &f.value;
  return nullptr;
}

std::vector<std::string> HeaderMap::all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_)
    if (header_name_equals(f.name, name)) out.push_back(f.value);
  return out;
}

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
