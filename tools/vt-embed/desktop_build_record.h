// The desktop build step's record: the studio pages load the desktop bridge
// scripts, their stylesheet and the local fonts with a "?v=" that is the
// first 10 hexadecimal digits of each file's SHA-256, so a changed file is
// never taken from a cache; "/DESKTOP-BUILD.json" keeps those keys, the
// steps that made the pages and the pages' own hashes. Nothing reads the
// record at run time: it says how this build's pages were made.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "os/result.h"
#include "tools/vt-embed/asset_blob_builder.h"

namespace vt::embed {

struct InjectedFile {
  std::string_view key;   // the record's key
  std::string_view path;  // its path in the table
};

// The injected files, in the record's order.
const std::vector<InjectedFile>& injected_files();

// The two studio pages every injected file's tag is stamped in.
const std::vector<std::string_view>& studio_pages();

// Lowercase hexadecimal SHA-256.
std::string sha256_hex(std::string_view bytes);

// "2026-03-09T14:05:01.042Z" for milliseconds since 1970.
std::string iso8601_utc(int64_t unix_ms);

struct BuildTimes {
  int64_t built_ms = 0;
  int64_t upstream_synced_ms = 0;
};

// Stamps the "?v=" of every injected file's tag in both studio pages and adds
// "/DESKTOP-BUILD.json" to `files`. Fails, changing nothing, when an injected
// file, a studio page or a file's tag in a page is missing.
Result<void> apply_desktop_build(std::vector<SourceFile>& files, const BuildTimes& times);

}  // namespace vt::embed
