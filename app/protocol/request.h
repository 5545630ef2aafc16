// One request of the program's URI scheme and the answer to it, as the web
// view (or the loopback bridge of the developer server) hands them over.
// Bodies are whole in memory, moved from the web view into the route that
// answers and from the route back, never copied; only a song's file may
// answer as an open file, which a streaming transport sends as it reads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/http/http_headers.h"
#include "os/file_body.h"

namespace vt::app {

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
  // When set, the body is this file's bytes (sent as it is read) and `body`
  // is empty.
  std::shared_ptr<const os::FileBody> file;

  // The body's bytes, a file body read whole (empty when it cannot be read).
  std::string bytes() const;
};

}  // namespace vt::app
