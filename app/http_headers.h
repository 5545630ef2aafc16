// A header list as HTTP carries it: names compare without regard to ASCII
// case, and several values under one name keep their order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vt::app {

struct HeaderField {
  std::string name;
  std::string value;
  bool sensitive = false;  // never logged (bearer tokens)
};

bool header_name_equals(std::string_view a, std::string_view b);

class HeaderMap {
 public:
  HeaderMap() = default;
  HeaderMap(std::initializer_list<HeaderField> fields) : fields_(fields) {}

  void add(std::string name, std::string value, bool sensitive = false) {
    fields_.push_back({std::move(name), std::move(value), sensitive});
  }
  // The first value under `name`, or null.
  const std::string* first(std::string_view name) const;
  std::vector<std::string> all(std::string_view name) const;
  bool contains(std::string_view name) const { return first(name) != nullptr; }

  const std::vector<HeaderField>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<HeaderField> fields_;
};

// Visible ASCII (bytes 32 to 126) or tab: what may be copied into a header
// of our own making.
bool is_visible_ascii(std::string_view value);

// True when the value holds a control character other than tab (a byte below
// 32, or 127), which would end or split the header on the wire.
bool has_control_character(std::string_view value);

}  // namespace vt::app
