// Lays out the embedded file table from a front-end folder: walks it, checks
// every path, compresses every file, hashes the scripts, finds a perfect hash
// for the paths and writes the blob the program links in.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os/result.h"

namespace vt::embed {

struct SourceFile {
  std::string path;   // "/" + path relative to the folder, "/" separators
  std::string bytes;
};

// Every file under `root` in path order, without developer-only files: the
// page tests ("tests/"), installed packages ("node_modules/"), the npm
// manifests, the build file and anything whose name begins with ".". Fails on
// a path the table cannot hold (characters other than ASCII letters, digits,
// "/", ".", "_", "-", or longer than 125 characters).
Result<std::vector<SourceFile>> collect_front_end_files(const std::filesystem::path& root);

// The files of several folders in path order; a later folder's file replaces
// an earlier one's at the same path (the build's generated copies of a few
// source files, such as the script that carries the registry key).
Result<std::vector<SourceFile>> collect_front_end_files(const std::vector<std::filesystem::path>& roots);

struct PerfectHashLayout {
  uint64_t key = 0;
  std::vector<std::pair<uint32_t, uint32_t>> displacements;
  std::vector<size_t> slot_to_path;  // slot -> index into the given paths
};

// Compress-hash-displace: one bucket per five paths, buckets placed largest
// first; a bucket with no free pair restarts with the next key. Paths must be
// distinct.
Result<PerfectHashLayout> layout_perfect_hash(const std::vector<std::string_view>& paths,
                                              uint64_t first_key);

// One brotli stream with a 22-bit window.
std::string compress_brotli(std::string_view bytes);

// "'sha256-<base64>'" over the text with every CR LF turned into LF.
std::string script_hash_text(std::string_view bytes);

// The whole blob for these files (format in app/assets/asset_table.h).
Result<std::string> build_asset_blob(const std::vector<SourceFile>& files);

// A C source that links `blob_path` into the program with .incbin under the
// symbols vt_web_assets_blob and vt_web_assets_blob_end.
std::string incbin_source(const std::filesystem::path& blob_path);

}  // namespace vt::embed
