/*
 * Splits a version text into three numbers and two identifier lists, orders two such versions, and
 * decides from that order and the channel whether a release is an update. Parsing either accepts
 * the whole text or gives nothing, so the comparisons work on parts already checked. Identifiers
 * stay as text because their digits may exceed 64 bits; only the three main numbers become
 * integers.
 */
#include "app/updater/update_versions.h"

namespace vt::app {
namespace {

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<uint64_t> parse_number(std::string_view s) {
  // Twenty digits is the length of the largest 64-bit value; longer texts can't fit.
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 20) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    uint64_t digit = uint64_t(c - '0');
    // Asked before multiplying, so nothing wraps: 18446744073709551615 passes, and the same number
    // ending in 6 is refused.
    if (v > (UINT64_MAX - digit) / 10) return std::nullopt;  // past 64 bits
    v = v * 10 + digit;
  }
  return v;
}

std::optional<std::vector<std::string>> split_identifiers(std::string_view s, bool numbers_plain) {
  std::vector<std::string> out;
  for (;;) {
    size_t dot = s.find('.');
    std::string_view id = s.substr(0, dot);
    if (!is_identifier(id)) return std::nullopt;
    // Pre-release lists refuse "01"; build lists allow it.
    if (numbers_plain && is_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
    out.emplace_back(id);
    if (dot == std::string_view::npos) return out;
    // After a trailing dot the rest is empty, and the next round refuses it as an empty
    // identifier.
    s.remove_prefix(dot + 1);
  }
}

// Numbers of any length compared by value: without leading zeros, the longer is larger.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  while (a.size() > 1 && a[0] == '0') a.remove_prefix(1);
  while (b.size() > 1 && b[0] == '0') b.remove_prefix(1);
  // "9" is below "10" by length alone; a plain text comparison would put it above.
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool an = is_digits(a[i]), bn = is_digits(b[i]);
    std::strong_ordering o = std::strong_ordering::equal;
    if (an && bn) {
      o = compare_numeric(a[i], b[i]);
      if (o == 0) o = a[i].compare(b[i]) <=> 0;  // "01" against "1"
    } else if (an != bn) {
      // A numeric identifier ranks below one with a letter or hyphen: 1.0.0-1 comes before
      // 1.0.0-rc.
      o = an ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      o = a[i].compare(b[i]) <=> 0;
    }
    if (o != 0) return o;
  }
  // With all shared identifiers equal, the shorter list is lower: "rc" before "rc.1".
  return a.size() <=> b.size();
}

// An empty list ranks above any other.
std::strong_ordering compare_optional_part(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty() && b.empty()) return std::strong_ordering::equal;
  if (a.empty()) return std::strong_ordering::greater;
  if (b.empty()) return std::strong_ordering::less;
  return compare_identifiers(a, b);
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  // The build part is cut off first because it may contain hyphens: in "1.0.0+a-b" the hyphen
  // starts no pre-release.
  size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    auto build = split_identifiers(text.substr(plus + 1), false);
    if (!build) return std::nullopt;
    v.build = std::move(*build);
    text = text.substr(0, plus);
  }
  size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    auto pre = split_identifiers(text.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    v.pre = std::move(*pre);
    text = text.substr(0, dash);
  }
  uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (size_t i = 0; i < 3; ++i) {
    size_t dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = parse_number(text.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    text = i < 2 ? text.substr(dot + 1) : std::string_view();
  }
  return v;
}

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b) {
  if (auto o = a.major <=> b.major; o != 0) return o;
  if (auto o = a.minor <=> b.minor; o != 0) return o;
  if (auto o = a.patch <=> b.patch; o != 0) return o;
  // An empty pre-release list ranks above a filled one, so 1.0.0 is newer than 1.0.0-rc.1.
  if (auto o = compare_optional_part(a.pre, b.pre); o != 0) return o;
  return compare_optional_part(a.build, b.build);
}

bool compare_update_versions(std::string_view channel, std::string_view running, std::string_view release) {
  auto now = parse_semver(running);
  auto next = parse_semver(release);
  if (!now || !next) return false;
  if (compare_semver(*next, *now) != std::strong_ordering::greater) return false;
  // From 1.2.0, the release 1.3.0-rc.1 counts on "beta" only, while 1.3.0 counts on every channel.
  return channel == "beta" || next->pre.empty();
}

}  // namespace vt::app
