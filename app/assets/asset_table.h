// The table of embedded front-end files: every file of the web front end,
// brotli-compressed under its path, laid out by the build as a perfect-hash
// map and linked into the executable as one read-only blob. Lookup costs one
// hash, one path comparison and one decompression; nothing is cached and
// nothing is read from disk at run time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os/result.h"

namespace vt::app {

// One stored file; both views point into the blob (or into test storage).
struct AssetEntry {
  std::string_view path;  // "/online/js/studio.js"
  std::string_view data;  // one complete brotli stream
};

using Displacement = std::pair<uint32_t, uint32_t>;  // (d1, d2)

struct AssetMap {
  uint64_t key = 0;
  std::vector<Displacement> displacements;  // one per bucket of five paths
  std::vector<AssetEntry> entries;          // in slot order
};

enum class CspHashKind { Script, Style };

// "'sha256-<base64>'" of a script, CR LF turned into LF before hashing.
struct CspHash {
  CspHashKind kind = CspHashKind::Script;
  std::string_view text;
};

struct PageHashMap {
  uint64_t key = 0;
  std::vector<Displacement> displacements;
  std::vector<std::pair<std::string_view, std::vector<CspHash>>> entries;
};

struct AssetTable {
  AssetMap files;
  std::vector<CspHash> script_hashes;
  PageHashMap page_hashes;

  // The stored entry of exactly `path`, or nullptr. Matching is exact and
  // case-sensitive: queries, index pages and leading "/" are the caller's.
  const AssetEntry* find(std::string_view path) const;

  // The decompressed bytes of exactly `path`; nothing when the path is not in
  // the table or its stored stream does not decode (never a partial file).
  std::optional<std::string> lookup_asset(std::string_view path) const;

  // The script hashes followed by the page's own records.
  std::vector<CspHash> csp_hashes_for_page(std::string_view page_path) const;
};

// Decodes one whole brotli stream; nothing when it does not decode or has
// bytes after its end.
std::optional<std::string> brotli_decompress(std::string_view compressed);

// Reads a blob laid out by the build tool (format below). Every offset is
// checked against the blob; a malformed blob is an error, never a crash.
//
// Blob format, little-endian:
//   "VTASSET1"  u64 key  u32 displacement count  u32 entry count
//   u32 script hash count  u32 0  u64 page-hash key
//   displacements: count x (u32 d1, u32 d2)
//   entries:       count x (u64 path offset, u64 path length, u64 data offset, u64 data length)
//   script hashes: count x (u64 kind 0 script / 1 style, u64 text offset, u64 text length)
//   then the bytes the offsets (from the blob's start) point at.
Result<AssetTable> parse_asset_blob(std::string_view blob);

inline constexpr std::string_view kAssetBlobMagic = "VTASSET1";

// The table linked into this executable from the web front end.
const AssetTable& embedded_asset_table();

}  // namespace vt::app
