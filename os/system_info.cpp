/*
 * Parses os-release text into a map of assignments, then picks the name, version and kernel
 * release out of it. Malformed lines are skipped one by one, so the rest of the text still counts.
 */
#include "os/system_info.h"

namespace vt::os {

std::map<std::string, std::string, std::less<>> parse_os_release(std::string_view text) {
  std::map<std::string, std::string, std::less<>> out;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline consumes all the remaining text, which ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    size_t eq = line.find('=');
    if (eq == 0 || eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    bool name_ok = true;
    for (char c : key) name_ok = name_ok && ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
    if (!name_ok) continue;
    std::string_view raw = line.substr(eq + 1);
    std::string value;
    if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) {
      const char quote = raw.front();
      bool closed = false;
      for (size_t i = 1; i < raw.size(); ++i) {
        if (raw[i] == quote) {
          closed = true;
          break;
        }
        // Skips the backslash so the next character is added even if it is a quote: "a\"b" gives
        // a"b. In single quotes a backslash stays.
        if (quote == '"' && raw[i] == '\\' && i + 1 < raw.size()) ++i;
        value += raw[i];
      }
      if (!closed) continue;
    } else {
      value = std::string(raw);
    }
    // A repeated key keeps its last value.
    out[std::string(key)] = std::move(value);
  }
  return out;
}

SystemRelease system_release_from(const std::map<std::string, std::string, std::less<>>& os_release,
                                  std::optional<std::string> kernel) {
  auto value = [&](std::string_view key) -> std::optional<std::string> {
    auto it = os_release.find(key);
    // Empty counts as missing, so VERSION="" falls through to VERSION_ID.
    if (it == os_release.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
  SystemRelease r;
  r.name = value("NAME").value_or("Linux");
  r.version = value("VERSION");
  if (!r.version) r.version = value("VERSION_ID");
  r.kernel = std::move(kernel);
  return r;
}

}  // namespace vt::os
