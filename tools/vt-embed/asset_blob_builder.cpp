/*
 * Gathers front-end files and packs them into one binary table that can be searched by path
 * without probing. Collected files come out sorted by path. Their paths are then laid out by a
 * perfect hash, their bytes are compressed on several threads, and a header, fixed-size tables and
 * the payload are joined into one string. The tables hold offsets from the start of that string,
 * so table sizes must be known before any entry is written. Fixed keys and orders make the layout
 * depend only on the paths. A separate step produces the C source that links the finished blob.
 */
#include "tools/vt-embed/asset_blob_builder.h"

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <map>
#include <atomic>
#include <thread>
#include <numeric>

#include "app/assets/asset_hash.h"
#include "os/files.h"

namespace vt::embed {

namespace fs = std::filesystem;

namespace {

// Counts the leading '/', which leaves 124 characters for the path below the root.
constexpr size_t kMaxPathLength = 125;
// An average, not a limit: buckets may hold more or fewer paths, depending on the hash.
constexpr uint32_t kPathsPerBucket = 5;

// Decides by place as well as by name. "tests/a.js" is left out but "lib/tests/a.js" is kept, and
// "package.json" is left out only directly under the root. A part that starts with a dot excludes
// the path at any depth.
bool is_developer_only(const fs::path& relative) {
  auto first = relative.begin();
  if (first == relative.end()) return true;
  std::string top = first->string();
  if (top == "tests" || top == "node_modules") return true;
  std::string name = relative.filename().string();
  if (relative.has_parent_path() == false &&
      (name == "package.json" || name == "package-lock.json" || name == "CMakeLists.txt")) {
    return true;
  }
  for (const auto& part : relative) {
    if (part.string().starts_with(".")) return true;
  }
  return false;
}

bool path_chars_allowed(std::string_view path) {
  return std::all_of(path.begin(), path.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
           c == '.' || c == '_' || c == '-';
  });
}

uint64_t next_key(uint64_t& state) {
  // splitmix64: any sequence of keys works; a fixed one keeps builds reproducible.
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

bool ends_with_script_extension(std::string_view path) {
  return path.ends_with(".js") || path.ends_with(".mjs");
}

// Writes the lowest byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
}

void put_u64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
}

}  // namespace

Result<std::vector<SourceFile>> collect_front_end_files(const fs::path& root) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return Error{"The front-end folder " + root.string() + " does not exist."};
  std::vector<SourceFile> files;
  fs::recursive_directory_iterator it(root, ec), end;
  if (ec) return Error{"Cannot read " + root.string() + ": " + ec.message()};
  for (; it != end; it.increment(ec)) {
    if (ec) return Error{"Cannot read " + root.string() + ": " + ec.message()};
    fs::path relative = it->path().lexically_relative(root);
    if (is_developer_only(relative)) {
      // Skipping the entry alone would still walk into the folder, so its whole subtree is dropped
      // here.
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    // Appended rather than "/" + text: GCC 12 at -O3 reports a false -Wrestrict for that form.
    std::string path = "/";
    path += relative.generic_string();
    if (!path_chars_allowed(path)) {
      return Error{"The front-end file " + path +
                   " has a name the embedded table cannot hold (use ASCII letters, digits, '.', '_', '-')."};
    }
    if (path.size() > kMaxPathLength) {
      return Error{"The front-end path " + path + " is longer than 125 characters."};
    }
    auto bytes = os::read_file(it->path());
    if (!bytes) return Error{"Cannot read the front-end file " + it->path().string() + "."};
    files.push_back({std::move(path), std::move(*bytes)});
  }
  // Directory order is not specified. Sorting makes the same files give the same list, and so the
  // same layout, on each machine.
  std::sort(files.begin(), files.end(), [](const SourceFile& a, const SourceFile& b) { return a.path < b.path; });
  return files;
}

// Later roots win: when two of them hold "/index.html", the bytes from the last one are kept. The
// map also restores path order across roots. A single root that cannot be collected fails the
// whole call.
Result<std::vector<SourceFile>> collect_front_end_files(const std::vector<fs::path>& roots) {
  std::map<std::string, std::string> by_path;
  for (const auto& root : roots) {
    auto files = collect_front_end_files(root);
    if (!files) return files.error();
    for (auto& f : *files) by_path[f.path] = std::move(f.bytes);
  }
  std::vector<SourceFile> merged;
  merged.reserve(by_path.size());
  for (auto& [path, bytes] : by_path) merged.push_back({path, std::move(bytes)});
  return merged;
}

// Finds a key and one displacement pair per bucket that send n paths to n different slots, with no
// slot left over. Each path falls into a bucket by its g hash, and the bucket's pair then decides
// the slots of its members. A key under which some bucket finds no pair is dropped and all is
// started again with the next one. An empty list returns the default layout.
Result<PerfectHashLayout> layout_perfect_hash(const std::vector<std::string_view>& paths, uint64_t first_key) {
  PerfectHashLayout layout;
  const uint32_t n = uint32_t(paths.size());
  if (n == 0) return layout;
  // Rounds up, so 11 paths get (11 + 4) / 5 = 3 buckets and a single path still gets one.
  const uint32_t bucket_count = (n + kPathsPerBucket - 1) / kPathsPerBucket;

  uint64_t key_state = first_key;
  uint64_t key = first_key;
  for (int attempt = 0; attempt < 1000; ++attempt, key = next_key(key_state)) {
    std::vector<app::AssetHashes> hashes(n);
    for (uint32_t i = 0; i < n; ++i) hashes[i] = app::asset_hashes(key, paths[i]);

    std::vector<std::vector<uint32_t>> buckets(bucket_count);
    for (uint32_t i = 0; i < n; ++i) buckets[hashes[i].g % bucket_count].push_back(i);
    std::vector<uint32_t> order(bucket_count);
    std::iota(order.begin(), order.end(), 0);
    // The fullest buckets are placed first, while most slots are free, because they are the
    // hardest to fit. The stable sort keeps equal buckets in index order, so the outcome is
    // repeatable.
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return buckets[a].size() > buckets[b].size(); });

    constexpr size_t kFree = SIZE_MAX;
    std::vector<size_t> slot_to_path(n, kFree);
    std::vector<uint64_t> tried(n, 0);  // generation marks of slots taken by the current try
    uint64_t generation = 0;
    std::vector<std::pair<uint32_t, uint32_t>> displacements(bucket_count, {0, 0});
    std::vector<uint32_t> slots;
    bool all_placed = true;

    for (uint32_t b : order) {
      const auto& members = buckets[b];
      if (members.empty()) continue;
      bool placed = false;
      // Tries up to n * n pairs and keeps the first that fits.
      for (uint32_t d1 = 0; d1 < n && !placed; ++d1) {
        for (uint32_t d2 = 0; d2 < n && !placed; ++d2) {
          ++generation;
          slots.clear();
          bool fits = true;
          for (uint32_t m : members) {
            uint32_t slot = app::asset_slot(hashes[m], d1, d2, n);
            // A slot can be held by an earlier bucket or by another member of this bucket in the
            // same try. The generation number separates the two without clearing the marks after
            // each failed try.
            if (slot_to_path[slot] != kFree || tried[slot] == generation) {
              fits = false;
              break;
            }
            tried[slot] = generation;
            slots.push_back(slot);
          }
          if (!fits) continue;
          // Slots are claimed only once every member fits, so a failed try leaves nothing to undo.
          for (size_t k = 0; k < members.size(); ++k) slot_to_path[slots[k]] = members[k];
          displacements[b] = {d1, d2};
          placed = true;
        }
      }
      if (!placed) {
        all_placed = false;
        break;
      }
    }
    if (all_placed) {
      layout.key = key;
      layout.displacements = std::move(displacements);
      layout.slot_to_path = std::move(slot_to_path);
      return layout;
    }
  }
  // Two equal paths hash alike under any key and always want the same slot, so they use up all
  // 1000 attempts and end here.
  return Error{"No perfect hash found for the front-end paths (are two paths the same?)."};
}

// An empty result means failure. It cannot be mistaken for an empty file, since even that
// compresses to at least one byte.
std::string compress_brotli(std::string_view bytes) {
  // Top quality for the many small files; large ones (runtimes, models) would
  // cost minutes of build time for a few percent.
  const int quality = bytes.size() < (size_t(1) << 20) ? BROTLI_MAX_QUALITY : 9;
  size_t out_size = BrotliEncoderMaxCompressedSize(bytes.size());
  // The bound is 0 when it would not fit in size_t, so a guess takes its place. If that is too
  // small, the encoder fails and the result is empty.
  if (out_size == 0) out_size = bytes.size() + 1024;
  std::string out(out_size, '\0');
  if (!BrotliEncoderCompress(quality, 22, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const uint8_t*>(bytes.data()), &out_size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    return {};
  }
  out.resize(out_size);
  return out;
}

// Gives the quoted SHA-256 form that a Content-Security-Policy takes. Each CR LF pair is hashed as
// a lone LF, so "a\r\nb" and "a\nb" give the same text, while a CR without an LF stays. The
// 32-byte digest becomes 44 base64 characters, which fit the buffer with their terminating zero.
std::string script_hash_text(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
    text.push_back(bytes[i]);
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  unsigned int digest_len = 0;
  EVP_Digest(text.data(), text.size(), digest, &digest_len, EVP_sha256(), nullptr);
  unsigned char encoded[64] = {};
  int n = EVP_EncodeBlock(encoded, digest, int(digest_len));
  return "'sha256-" + std::string(reinterpret_cast<char*>(encoded), size_t(n)) + "'";
}

Result<std::string> build_asset_blob(const std::vector<SourceFile>& files) {
  std::vector<std::string_view> paths;
  paths.reserve(files.size());
  for (const auto& f : files) paths.push_back(f.path);
  // The starting key is fixed, so the same list of paths leads to the same layout.
  auto layout = layout_perfect_hash(paths, 0xe207de9eb6020399ULL);
  if (!layout) return layout.error();

  // Compression is most of the build step's time; files are independent.
  std::vector<std::string> compressed(files.size());
  std::atomic<size_t> next{0};
  auto compress_some = [&] {
    // The shared counter hands each index to one thread, and a thread writes only that element, so
    // no lock is needed.
    for (size_t i = next++; i < files.size(); i = next++) compressed[i] = compress_brotli(files[i].bytes);
  };
  {
    std::vector<std::jthread> workers;
    // hardware_concurrency may return 0, which is raised to 1 and leaves no extra workers. The
    // calling thread compresses too, so three files on an eight-thread machine start two workers.
    unsigned extra = std::max(1u, std::thread::hardware_concurrency()) - 1;
    for (unsigned t = 0; t < extra && t + 1 < files.size(); ++t) workers.emplace_back(compress_some);
    compress_some();
  }
  for (size_t i = 0; i < files.size(); ++i) {
    if (compressed[i].empty()) return Error{"Cannot compress " + files[i].path + "."};
  }
  std::vector<std::string> hashes;
  for (const auto& f : files) {
    if (ends_with_script_extension(f.path)) hashes.push_back(script_hash_text(f.bytes));
  }

  // These sizes must match the writes below byte for byte, or every offset is wrong. The header is
  // 48 bytes, a displacement pair 8, a file entry four 64-bit numbers and a hash entry three. With
  // 12 files in 3 buckets and 2 scripts the tables take 24 + 384 + 48 = 456 bytes, so the payload
  // starts at 504.
  const uint64_t header_size = 8 + 8 + 4 * 4 + 8;
  const uint64_t tables_size =
      layout->displacements.size() * 8 + files.size() * 32 + hashes.size() * 24;
  uint64_t payload = header_size + tables_size;

  std::string out;
  out += "VTASSET1";
  put_u64(out, layout->key);
  put_u32(out, uint32_t(layout->displacements.size()));
  put_u32(out, uint32_t(files.size()));
  put_u32(out, uint32_t(hashes.size()));
  put_u32(out, 0);
  put_u64(out, layout->key);  // page hashes: same key, no entries
  for (auto [d1, d2] : layout->displacements) {
    put_u32(out, d1);
    put_u32(out, d2);
  }
  std::string data;
  // Entries follow slot order, not the order of the files, so a computed slot is directly the
  // index of its entry. Each offset is taken before its bytes are appended to the payload.
  for (size_t slot = 0; slot < files.size(); ++slot) {
    size_t i = layout->slot_to_path[slot];
    put_u64(out, payload + data.size());
    put_u64(out, files[i].path.size());
    data += files[i].path;
    put_u64(out, payload + data.size());
    put_u64(out, compressed[i].size());
    data += compressed[i];
  }
  for (const auto& h : hashes) {
    put_u64(out, 0);
    put_u64(out, payload + data.size());
    put_u64(out, h.size());
    data += h;
  }
  out += data;
  return out;
}

// The assembler reads the blob when the generated source is compiled, so the file must be there by
// then and the path must hold from where the assembler runs. The end label comes straight after
// the last byte, so the distance between the labels is the blob's size, without the zero byte that
// follows.
std::string incbin_source(const fs::path& blob_path) {
  auto escape = [](std::string_view text) {
    std::string out;
    for (char c : text) {
      if (c == '\\' || c == '"') out += '\\';
      out += c;
    }
    return out;
  };
  // Escaped once for the assembler's string, once for the C literal around it.
  std::string quoted = escape(escape(blob_path.string()));
  return "/* Generated by vt-embed: links the front-end table into the program. */\n"
         "__asm__(\n"
         "  \".section .rodata\\n\"\n"
         "  \".balign 16\\n\"\n"
         "  \".global vt_web_assets_blob\\n\"\n"
         "  \".type vt_web_assets_blob, @object\\n\"\n"
         "  \"vt_web_assets_blob:\\n\"\n"
         "  \".incbin \\\"" + quoted + "\\\"\\n\"\n"
         "  \".global vt_web_assets_blob_end\\n\"\n"
         "  \".type vt_web_assets_blob_end, @object\\n\"\n"
         "  \"vt_web_assets_blob_end:\\n\"\n"
         "  \".byte 0\\n\"\n"
         "  \".previous\\n\");\n";
}

}  // namespace vt::embed
