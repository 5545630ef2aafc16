// Release versions: Semantic Versioning 2.0.0 texts and their order, and the
// rule of which release counts as an update on a channel.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt::app {

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers
  std::vector<std::string> build;  // build-metadata identifiers
};

// Strict: no leading "v", no leading zeros in numbers, no empty identifiers.
std::optional<SemVer> parse_semver(std::string_view text);

// Semantic Versioning precedence; versions of equal precedence are then
// ordered by their build metadata, so only versions equal in every part are
// equal: none ranks above some, and two are compared identifier by
// identifier like pre-release identifiers, with numbers equal in value but
// written differently ("01", "1") in ASCII order.
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

// Whether `release` counts as an update of `running` on `channel`: it must be
// newer, and on any channel but exactly "beta" have no pre-release part.
// False when either text is not a version.
bool compare_update_versions(std::string_view channel, std::string_view running, std::string_view release);

}  // namespace vt::app
