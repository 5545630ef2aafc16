#include "vt-audio/decks/store_pool.h"

#include <array>
#include <cstdlib>
#include <mutex>

namespace vt::audio::store_pool {
namespace {

struct Kept {
  uint32_t* block = nullptr;
  uint64_t frames = 0;
};

struct Pool {
  std::mutex lock;
  std::array<Kept, kPooledStores> kept{};
};

Pool& pool() {
  // Never destroyed: songs may be freed by threads still running at exit.
  static Pool* p = new Pool();
  return *p;
}

}  // namespace

uint32_t* take(uint64_t frames, uint64_t& block_frames) {
  Pool& p = pool();
  std::lock_guard<std::mutex> hold(p.lock);
  Kept* best = nullptr;
  for (Kept& k : p.kept) {
    if (k.block && k.frames >= frames && (!best || k.frames < best->frames)) best = &k;
  }
  if (!best) return nullptr;
  uint32_t* block = best->block;
  block_frames = best->frames;
  *best = Kept{};
  return block;
}

void give(uint32_t* block, uint64_t block_frames) {
  if (!block) return;
  Pool& p = pool();
  uint32_t* drop = block;
  {
    std::lock_guard<std::mutex> hold(p.lock);
    Kept* slot = nullptr;
    for (Kept& k : p.kept) {
      if (!k.block) {
        slot = &k;
        break;
      }
      if (k.frames < block_frames && (!slot || k.frames < slot->frames)) slot = &k;
    }
    if (slot) {
      drop = slot->block;
      *slot = Kept{block, block_frames};
    }
  }
  std::free(drop);  // outside the lock: returning a large block to the system takes a while
}

void clear() {
  for (;;) {
    uint64_t frames = 0;
    uint32_t* block = take(0, frames);
    if (!block) return;
    std::free(block);
  }
}

}  // namespace vt::audio::store_pool
