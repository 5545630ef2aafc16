/*
 * Splits path texts into components and builds the other path rules on that, without touching the
 * disk. Comparing components instead of characters lets "\" and "/" match and keeps "/mnt/a" from
 * being taken as the parent of "/mnt/ab".
 */
#include "vt-library/path_text.h"

#include <unicode/utf8.h>

namespace vt::library {

namespace {

bool is_sep(char c) { return c == '\\' || c == '/'; }

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

PathParts split_path(std::string_view text) {
  PathParts p;
  if (text.size() >= 2 && text[1] == ':' && is_ascii_letter(text[0])) {
    p.prefix = std::string(text.substr(0, 2));
    text.remove_prefix(2);
  }
  p.rooted = !text.empty() && is_sep(text[0]);
  // A leading "." is kept only in a relative path: "./a" gives "." and "a", but "/./a" gives just
  // "a".
  bool first = p.prefix.empty() && !p.rooted;
  size_t i = 0;
  // Running up to i == size also handles empty text and a trailing separator; both yield an empty
  // name, which is dropped.
  while (i <= text.size()) {
    size_t j = i;
    while (j < text.size() && !is_sep(text[j])) ++j;
    std::string_view name = text.substr(i, j - i);
    if (!name.empty() && (name != "." || (first && p.names.empty())))
      p.names.emplace_back(name);
    first = false;
    i = j + 1;
  }
  return p;
}

std::optional<std::string> path_relative_to_mount(std::string_view mount, std::string_view path) {
  PathParts m = split_path(mount), f = split_path(path);
  // The count test also keeps the loop below inside f.names. Prefixes compare exactly, so "e:" and
  // "E:" differ.
  if (m.prefix != f.prefix || m.rooted != f.rooted || m.names.size() > f.names.size())
    return std::nullopt;
  for (size_t i = 0; i < m.names.size(); ++i)
    if (m.names[i] != f.names[i]) return std::nullopt;
  std::string rel;
  for (size_t i = m.names.size(); i < f.names.size(); ++i) {
    if (!rel.empty()) rel += '/';
    rel += f.names[i];
  }
  return rel;
}

std::string join_mount_path(std::string_view mount, std::string_view rel_path) {
  // A mount with both separators, or neither, gets "/": "E:\" with "a/b" gives "E:\a\b", but "E:"
  // gives "E:/a/b".
  bool backslashes = mount.find('\\') != std::string_view::npos &&
                     mount.find('/') == std::string_view::npos;
  char sep = backslashes ? '\\' : '/';
  std::string out(mount);
  size_t i = 0;
  while (i <= rel_path.size()) {
    size_t j = rel_path.find('/', i);
    if (j == std::string_view::npos) j = rel_path.size();
    if (j > i) {
      if (!out.empty() && !is_sep(out.back())) out += sep;
      out.append(rel_path.substr(i, j - i));
    }
    i = j + 1;
  }
  return out;
}

std::optional<std::string> file_extension(std::string_view path) {
  PathParts p = split_path(path);
  if (p.names.empty()) return std::nullopt;
  const std::string& name = p.names.back();
  if (name == "..") return std::nullopt;
  // Only the last component is searched, so "v1.0/readme" has no extension; "a.tar.GZ" gives "gz".
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return ext;
}

std::string name_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  int32_t i = 0;
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto n = int32_t(bytes.size());
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    // U8_NEXT moves i past the sequence and sets c negative when it is ill-formed. Different
    // invalid names can give the same text, so the result cannot stand in for the path.
    U8_NEXT(s, i, n, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.data() + start, size_t(i - start));
    }
  }
  return out;
}

}  // namespace vt::library
