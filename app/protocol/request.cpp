/*
 * Cuts URI text into views and builds the request's path and query from them. The parts come off
 * in a fixed order, fragment, scheme, authority, query, and what remains is the path. The
 * accessors split `uri` afresh on each call and return strings of their own.
 */
#include "app/protocol/request.h"

namespace vt::app {

UriParts split_uri(std::string_view uri) {
  UriParts parts;
  std::string_view rest = uri;
  // The fragment goes first, so a "?" or ":" inside it can't be taken for a query or a scheme.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);

  // A scheme is letters, digits, "+", "-", "." before the first ":", starting with a letter.
  auto colon = rest.find(':');
  // In "/a:b" the text before the colon starts with "/", so no scheme is found and the colon stays
  // in the path.
  if (colon != std::string_view::npos && colon > 0) {
    bool is_scheme = (rest[0] >= 'a' && rest[0] <= 'z') || (rest[0] >= 'A' && rest[0] <= 'Z');
    for (size_t i = 1; i < colon && is_scheme; ++i) {
      char c = rest[i];
      is_scheme = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '+' || c == '-' || c == '.';
    }
    if (is_scheme) {
      parts.scheme = rest.substr(0, colon);
      parts.has_scheme = true;
      rest = rest.substr(colon + 1);
    }
  }
  if (rest.substr(0, 2) == "//") {
    rest = rest.substr(2);
    // A "?" ends the authority too: "//host?x=1" has an empty path, which path() gives as "/".
    auto end = rest.find_first_of("/?");
    parts.authority = rest.substr(0, end);
    parts.has_authority = true;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  auto q = rest.find('?');
  if (q != std::string_view::npos) {
    parts.query = rest.substr(q + 1);
    parts.has_query = true;
    rest = rest.substr(0, q);
  }
  parts.path = rest;
  return parts;
}

std::string ProtocolRequest::path() const {
  UriParts p = split_uri(uri);
  if (!p.path.empty()) return std::string(p.path);
  if (p.has_scheme || p.has_authority || p.has_query) return "/";
  return "";
}

std::string ProtocolRequest::path_and_query() const {
  UriParts p = split_uri(uri);
  std::string out = path();
  if (!p.has_query) return out;
  if (out.empty()) out.push_back('/');
  out.push_back('?');
  out.append(p.query);
  return out;
}

std::string ProtocolRequest::query() const { return std::string(split_uri(uri).query); }

std::string ProtocolResponse::bytes() const {
  if (!file) return body;
  auto whole = file->read_all();
  return whole ? std::move(*whole) : std::string();
}

}  // namespace vt::app
