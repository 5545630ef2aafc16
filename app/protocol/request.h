// One request of the program's URI scheme and the answer to it, as the web
// view (or the loopback bridge of the developer server) hands them over.
// Everything is whole in memory: bodies are moved from the web view into the
// route that answers and from the route back, never streamed or copied.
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

// The parts of a URI text ("vantztolve://localhost/online/?x=1#f").
struct UriParts {
  std::string_view scheme;     // without ":"
  std::string_view authority;  // without "//"
  std::string_view path;       // raw, not percent-decoded
  std::string_view query;      // without "?"
  bool has_scheme = false;
  bool has_authority = false;
  bool has_query = false;
};

// Splits a URI text; the views point into `uri`. Never fails: whatever is
// not a scheme, authority or query is path.
UriParts split_uri(std::string_view uri);

struct ProtocolRequest {
  std::string method = "GET";
  std::string uri;  // whole URI text: scheme, authority, path and query
  std::string version = "HTTP/1.1";
  HeaderList headers;
  std::string body;  // bytes

  // The path of the URI without the query, byte for byte (not decoded). A URI
  // with neither path nor query has the path "" when it has no scheme and no
  // authority either, and "/" otherwise.
  std::string path() const;
  // Path with "?query" when there is one; "/" for an empty path and query
  // of a URI with scheme or authority, "" for a URI with none of them.
  std::string path_and_query() const;
  // The query without "?"; empty when there is none.
  std::string query() const;
};

struct ProtocolResponse {
  int status = 200;
  HeaderList headers;
  std::string body;  // bytes
};

}  // namespace vt::app
