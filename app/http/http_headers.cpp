/*
 * Stores headers as an ordered vector and checks the bytes of names and values. Replacing,
 * removing, finding and counting all scan that vector and match through header_name_equals, so
 * they agree on which entries share a name. Adding and setting store what they are given: the
 * three checks at the end are separate calls for the code that fills the list.
 */
#include "app/http/http_headers.h"

#include <algorithm>

namespace vt::app {

namespace {

// Independent of the locale: bytes outside A to Z, including those from 128 up, come back
// unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

}  // namespace

bool header_name_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

void HeaderList::add(std::string name, std::string value) {
  items_.push_back({std::move(name), std::move(value)});
}

void HeaderList::set(std::string_view name, std::string value) {
  auto it = std::find_if(items_.begin(), items_.end(),
                         [&](const Header& h) { return header_name_equals(h.name, name); });
  if (it == items_.end()) {
    items_.push_back({std::string(name), std::move(value)});
    return;
  }
  it->value = std::move(value);
  // Removal starts one past the kept entry. With A, B, A stored, setting A keeps index 0 and
  // erases index 2.
  auto keep = it - items_.begin();
  items_.erase(std::remove_if(items_.begin() + keep + 1, items_.end(),
                              [&](const Header& h) { return header_name_equals(h.name, name); }),
               items_.end());
}

void HeaderList::remove(std::string_view name) {
  items_.erase(std::remove_if(items_.begin(), items_.end(),
                              [&](const Header& h) { return header_name_equals(h.name, name); }),
               items_.end());
}

const std::string* HeaderList::first(std::string_view name) const {
  for (const auto& h : items_) {
    if (header_name_equals(h.name, name)) return &h.value;
  }
  // The pointer returned above points into items_, so adding, setting or removing may invalidate
  // it.
  return nullptr;
}

size_t HeaderList::count(std::string_view name) const {
  return size_t(std::count_if(items_.begin(), items_.end(),
                              [&](const Header& h) { return header_name_equals(h.name, name); }));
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

bool is_http_token(std::string_view value) {
  // Without this the loop would accept an empty string.
  if (value.empty()) return false;
  for (unsigned char c : value) {
    // Setting bit 32 folds upper case onto lower: 'A' (65) becomes 97, while '@' becomes 96 and
    // stays outside the range.
    const bool letter_or_digit = (c >= '0' && c <= '9') || ((c | 32) >= 'a' && (c | 32) <= 'z');
    if (!letter_or_digit && std::string_view("!#$%&'*+-.^_`|~").find(char(c)) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace vt::app
