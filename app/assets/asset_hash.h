// The hash of the embedded file table: SipHash-1-3 with 128-bit output over a
// path's bytes, split into the bucket selector g and the two slot words f1,
// f2 of a compress-hash-displace perfect hash. Header-only so that the build
// tool that lays out the table and the program that reads it share one copy.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace vt::app {

struct AssetHashes {
  uint32_t g;   // bucket selector: upper half of the first output word
  uint32_t f1;  // lower half of the first output word
  uint32_t f2;  // lower half of the second output word
};

struct SipHash128 {
  uint64_t h1;
  uint64_t h2;
};

namespace asset_hash_detail {

inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void sip_round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
  v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
  v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
  v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
}

inline uint64_t load_le64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace asset_hash_detail

// SipHash-1-3, 128-bit form (one compression round, three finalisation rounds).
inline SipHash128 siphash13_128(uint64_t k0, uint64_t k1, std::string_view bytes) {
  using namespace asset_hash_detail;
  uint64_t v0 = k0 ^ 0x736f6d6570736575ULL;
  uint64_t v1 = k1 ^ 0x646f72616e646f6dULL ^ 0xee;
  uint64_t v2 = k0 ^ 0x6c7967656e657261ULL;
  uint64_t v3 = k1 ^ 0x7465646279746573ULL;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  const size_t whole = n - n % 8;
  for (size_t i = 0; i < whole; i += 8) {
    uint64_t m = load_le64(p + i);
    v3 ^= m;
    sip_round(v0, v1, v2, v3);
    v0 ^= m;
  }
  uint64_t last = uint64_t(n & 0xff) << 56;
  for (size_t i = whole; i < n; ++i) last |= uint64_t(p[i]) << (8 * (i - whole));
  v3 ^= last;
  sip_round(v0, v1, v2, v3);
  v0 ^= last;

  v2 ^= 0xee;
  for (int i = 0; i < 3; ++i) sip_round(v0, v1, v2, v3);
  uint64_t h1 = v0 ^ v1 ^ v2 ^ v3;
  v1 ^= 0xdd;
  for (int i = 0; i < 3; ++i) sip_round(v0, v1, v2, v3);
  uint64_t h2 = v0 ^ v1 ^ v2 ^ v3;
  return {h1, h2};
}

inline AssetHashes asset_hashes(uint64_t key, std::string_view path) {
  SipHash128 h = siphash13_128(0, key, path);
  return {uint32_t(h.h1 >> 32), uint32_t(h.h1), uint32_t(h.h2)};
}

// The slot of a path whose bucket has the pair (d1, d2); wraps modulo 2^32
// before the reduction to the entry count.
inline uint32_t asset_slot(const AssetHashes& h, uint32_t d1, uint32_t d2, uint32_t entry_count) {
  uint32_t mixed = d2 + h.f1 * d1 + h.f2;
  return mixed % entry_count;
}

}  // namespace vt::app
