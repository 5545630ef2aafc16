// HTTP header lists and the checks of header values that cross between the
// page, the program and the web service. The scheme's requests and answers
// and the web-service client carry the same list.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vt::app {

struct Header {
  std::string name;
  std::string value;  // raw bytes as sent; not necessarily text
};

// An ordered header list. Names compare ASCII case-insensitively, as HTTP
// header names do; a name may occur several times.
class HeaderList {
 public:
  // Appends a header, keeping any earlier one of the same name.
  void add(std::string name, std::string value);
  // Gives `name` exactly one value: the first header of that name keeps its
  // place with the new value and later ones are removed; appended when absent.
  void set(std::string_view name, std::string value);
  void remove(std::string_view name);

  // The first value of `name`, or nullptr when absent.
  const std::string* first(std::string_view name) const;
  size_t count(std::string_view name) const;

  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const Header& operator[](size_t i) const { return items_[i]; }
  std::vector<Header>::const_iterator begin() const { return items_.begin(); }
  std::vector<Header>::const_iterator end() const { return items_.end(); }

 private:
  std::vector<Header> items_;
};

bool header_name_equals(std::string_view a, std::string_view b);


// Visible ASCII (bytes 32 to 126) or tab.
bool is_visible_ascii(std::string_view value);

// True when the value holds a control character other than tab (a byte below
// 32, or 127), which would end or split the header on the wire.
bool has_control_character(std::string_view value);

// An HTTP token (a method or a header name): one or more of the letters,
// digits and "!#$%&'*+-.^_`|~".
bool is_http_token(std::string_view value);

}  // namespace vt::app
