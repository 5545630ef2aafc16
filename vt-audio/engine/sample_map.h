// The engine's map of the sampler's loaded samples: which key plays in which
// of the 256 sampler slots, how long and how large each is, and when it was
// last loaded or triggered (the stamp, a value of the map's use counter), so
// the least recently used key is the one evicted. Kept in the engine state,
// read and written under the engine state lock only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vt::audio {

inline constexpr uint64_t kSampleMapSlots = 256;
inline constexpr uint64_t kSampleMapByteCap = 536870912;  // 512 MiB, unless one entry alone is larger

struct SampleEntry {
  double seconds = 0;  // frames / rate
  uint64_t bytes = 0;  // frames x 8 (stereo f32)
  uint64_t stamp = 0;
  uint16_t slot = 0;
};

// Ordered by key bytes; `std::less<>` lets lookups take a string_view.
using SampleMap = std::map<std::string, SampleEntry, std::less<>>;

// A pad trigger's use of a key: the use counter advances whether or not the
// key is loaded; a loaded key gets the new stamp and gives its slot.
inline std::optional<uint16_t> sample_map_use(SampleMap& map, uint64_t& use_counter, std::string_view key) {
  ++use_counter;
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  it->second.stamp = use_counter;
  return it->second.slot;
}

}  // namespace vt::audio
