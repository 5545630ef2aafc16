// Song stores given back by songs that were let go, kept for the next
// decodes to reuse. A new store's pages are faulted in and zeroed by the
// system as the decoder first writes them, a tenth of a five-minute decode;
// a reused store's pages are already there. At most `kPooledStores` blocks
// are kept (any more are freed), so however many songs a set loads, the
// pool holds no more than that beyond the stores in use.
//
// Off the audio thread only (it takes a lock); songs leave the audio thread
// through its return ring before they are freed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vt::audio::store_pool {

inline constexpr size_t kPooledStores = 2;

// The smallest kept block of at least `frames` frames, taken out of the
// pool with its size in `block_frames`; null when none is that large. Its
// frames hold whatever the last song wrote.
uint32_t* take(uint64_t frames, uint64_t& block_frames);

// Keeps a block from `std::malloc` of `block_frames` frames, or frees it
// when the pool is full of larger ones (a full pool frees its smallest).
void give(uint32_t* block, uint64_t block_frames);

// Frees every kept block (tests).
void clear();

}  // namespace vt::audio::store_pool
