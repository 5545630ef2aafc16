/*
 * Answers path lookups in a perfect-hash table and builds that table from the blob.
 * parse_asset_blob checks the counts and offsets once and fills the table with views, so the blob
 * must outlive it. find and csp_hashes_for_page both go through slot_of, then compare the stored
 * path themselves. lookup_asset passes the entry it finds to brotli_decompress, which answers the
 * whole stream or nothing.
 */
#include "app/assets/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "app/assets/asset_hash.h"

namespace vt::app {

namespace {

// The hash gives an unknown path a slot as well, so the result only says where the path would be.
// Callers must compare the path stored there before using the entry.
template <class Map>
std::optional<size_t> slot_of(const Map& map, std::string_view path) {
  // Both sizes are divisors in the modulo steps that follow, so an empty map has to leave here.
  if (map.displacements.empty() || map.entries.empty()) return std::nullopt;
  AssetHashes h = asset_hashes(map.key, path);
  // With 3 displacements and g = 10 this picks bucket 1, whose pair then steers asset_slot to the
  // entry.
  const Displacement& d = map.displacements[h.g % uint32_t(map.displacements.size())];
  return asset_slot(h, d.first, d.second, uint32_t(map.entries.size()));
}

}  // namespace

const AssetEntry* AssetTable::find(std::string_view path) const {
  auto slot = slot_of(files, path);
  if (!slot) return nullptr;
  const AssetEntry& entry = files.entries[*slot];
  return entry.path == path ? &entry : nullptr;
}

std::optional<std::string> AssetTable::lookup_asset(std::string_view path) const {
  const AssetEntry* entry = find(path);
  if (!entry) return std::nullopt;
  return brotli_decompress(entry->data);
}

std::vector<CspHash> AssetTable::csp_hashes_for_page(std::string_view page_path) const {
  std::vector<CspHash> out = script_hashes;
  // parse_asset_blob reads a page key but adds no page entries, so for its tables slot_of answers
  // nothing and the script hashes stand alone.
  if (auto slot = slot_of(page_hashes, page_path)) {
    const auto& [path, hashes] = page_hashes.entries[*slot];
    if (path == page_path) out.insert(out.end(), hashes.begin(), hashes.end());
  }
  return out;
}

std::optional<std::string> brotli_decompress(std::string_view compressed) {
  constexpr size_t kChunk = 4096;
  std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;

  // The output is decoded straight into the answer's buffer, 4 KiB at a time.
  // It starts at the stream's length and doubles whenever less than a step
  // is left.
  std::string out;
  out.reserve(compressed.size());
  const auto* next_in = reinterpret_cast<const uint8_t*>(compressed.data());
  size_t fed = 0;        // input bytes handed to the decoder so far
  size_t avail_in = 0;   // of those, not yet consumed
  for (;;) {
    // next_in is not reset on a refill: the decoder advances it, and the next chunk follows
    // directly in the same buffer.
    if (avail_in == 0 && fed < compressed.size()) {
      avail_in = std::min(kChunk, compressed.size() - fed);
      fed += avail_in;
    }
    const size_t at = out.size();
    // With a capacity of 10000 and 8192 bytes decoded, 1808 are left, so this asks for max(20000,
    // 12288) = 20000. Growing may move the buffer, which is why next_out is taken afresh each
    // round.
    if (out.capacity() - at < kChunk) out.reserve(std::max(2 * out.capacity(), at + kChunk));
    out.resize(at + kChunk);
    auto* next_out = reinterpret_cast<uint8_t*>(out.data() + at);
    size_t avail_out = kChunk;
    BrotliDecoderResult result =
        BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // Cuts off the part of the step the decoder left unfilled, so the next round appends right
    // after the last decoded byte.
    out.resize(at + kChunk - avail_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (avail_in != 0 || fed != compressed.size()) return std::nullopt;  // trailing bytes
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // An empty input ends here too: nothing was fed and the decoder still asks for more.
        if (avail_in != 0 || fed == compressed.size()) return std::nullopt;  // truncated
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        break;
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

namespace {

class BlobReader {
 public:
  explicit BlobReader(std::string_view blob) : blob_(blob) {}

  bool read_u32(uint32_t& out) { return read_le(out); }
  bool read_u64(uint64_t& out) { return read_le(out); }

  // A view of [offset, offset + length) of the blob, when it lies inside.
  std::optional<std::string_view> span(uint64_t offset, uint64_t length) const {
    // Subtracting avoids the overflow of offset + length: an offset of 8 with a length of 2^64 - 4
    // would add up to 4 and seem to fit.
    if (offset > blob_.size() || length > blob_.size() - offset) return std::nullopt;
    return blob_.substr(size_t(offset), size_t(length));
  }

  bool skip_magic() {
    if (blob_.substr(0, kAssetBlobMagic.size()) != kAssetBlobMagic) return false;
    pos_ = kAssetBlobMagic.size();
    return true;
  }

 private:
  template <class T>
  bool read_le(T& out) {
    // pos_ never passes the blob's end, so the subtraction cannot wrap.
    if (blob_.size() - pos_ < sizeof(T)) return false;
    T v = 0;
    // The cast to uint8_t keeps bytes from 0x80 up from being sign-extended. Bytes 01 02 00 00
    // read as 1 + 2 * 256 = 513.
    for (size_t i = 0; i < sizeof(T); ++i) v |= T(uint8_t(blob_[pos_ + i])) << (8 * i);
    pos_ += sizeof(T);
    out = v;
    return true;
  }

  std::string_view blob_;
  size_t pos_ = 0;
};

Error malformed() { return Error{"The embedded front-end table is damaged."}; }

}  // namespace

Result<AssetTable> parse_asset_blob(std::string_view blob) {
  BlobReader r(blob);
  AssetTable table;
  uint32_t disp_count = 0, entry_count = 0, hash_count = 0, reserved = 0;
  if (!r.skip_magic() || !r.read_u64(table.files.key) || !r.read_u32(disp_count) ||
      !r.read_u32(entry_count) || !r.read_u32(hash_count) || !r.read_u32(reserved) ||
      !r.read_u64(table.page_hashes.key)) {
    return malformed();
  }
  // Each record takes at least 8 bytes, so counts beyond the blob are lies.
  if (uint64_t(disp_count) + entry_count + hash_count > blob.size() / 8) return malformed();
  if ((disp_count == 0) != (entry_count == 0)) return malformed();

  table.files.displacements.reserve(disp_count);
  for (uint32_t i = 0; i < disp_count; ++i) {
    uint32_t d1 = 0, d2 = 0;
    if (!r.read_u32(d1) || !r.read_u32(d2)) return malformed();
    table.files.displacements.emplace_back(d1, d2);
  }
  table.files.entries.reserve(entry_count);
  for (uint32_t i = 0; i < entry_count; ++i) {
    uint64_t path_off = 0, path_len = 0, data_off = 0, data_len = 0;
    if (!r.read_u64(path_off) || !r.read_u64(path_len) || !r.read_u64(data_off) || !r.read_u64(data_len)) {
      return malformed();
    }
    auto path = r.span(path_off, path_len);
    auto data = r.span(data_off, data_len);
    if (!path || !data) return malformed();
    table.files.entries.push_back({*path, *data});
  }
  table.script_hashes.reserve(hash_count);
  for (uint32_t i = 0; i < hash_count; ++i) {
    uint64_t kind = 0, text_off = 0, text_len = 0;
    if (!r.read_u64(kind) || !r.read_u64(text_off) || !r.read_u64(text_len) || kind > 1) return malformed();
    auto text = r.span(text_off, text_len);
    if (!text) return malformed();
    table.script_hashes.push_back({kind == 0 ? CspHashKind::Script : CspHashKind::Style, *text});
  }
  return table;
}

}  // namespace vt::app
