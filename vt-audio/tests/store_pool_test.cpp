/*
 * Checks how sample blocks are recycled between songs, first with bare blocks and then through
 * TrackAudio stores. A block handed to the pool belongs to it until a take returns it together
 * with its real size. The pool is shared by the whole process, so each test clears it before
 * counting on its contents.
 */
#include "vt-audio/decks/store_pool.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "vt-audio/decks/track_audio.h"

using namespace vt::audio;

namespace {

// The pool releases what it drops, so test blocks come from malloc, and a block that a test takes
// back must go to std::free.
uint32_t* block_of(uint64_t frames) { return static_cast<uint32_t*>(std::malloc(frames * sizeof(uint32_t))); }

}  // namespace

TEST(StorePool, TakesTheSmallestBlockThatFitsAndKeepsOnlyTheLargest) {
  store_pool::clear();
  uint32_t* small = block_of(10);
  uint32_t* mid = block_of(20);
  uint32_t* large = block_of(30);
  store_pool::give(small, 10);
  store_pool::give(mid, 20);
  // Full: the smallest kept block makes room, and a block smaller than every
  // kept one is freed at once.
  store_pool::give(large, 30);
  store_pool::give(block_of(5), 5);

  uint64_t frames = 0;
  EXPECT_EQ(store_pool::take(31, frames), nullptr);
  // Both 20 and 30 hold 15 frames. The smaller one is picked, and the size reported is the block's
  // own, not the one asked for.
  EXPECT_EQ(store_pool::take(15, frames), mid);
  EXPECT_EQ(frames, 20u);
  EXPECT_EQ(store_pool::take(1, frames), large);
  EXPECT_EQ(frames, 30u);
  EXPECT_EQ(store_pool::take(1, frames), nullptr) << "the small blocks were freed, not kept";
  // Only the two blocks taken back are freed here; the pool has already freed the 10-frame one, so
  // freeing it again would be a double free.
  std::free(mid);
  std::free(large);
}

TEST(StorePool, ADecoderStoreGoesBackAndServesTheNextSong) {
  store_pool::clear();
  auto first = TrackAudio::make_reusing(44100, 1000, 900);
  ASSERT_TRUE(first);
  for (uint64_t i = 0; i < 1000; ++i) first->frames[i] = 0x12345678;
  const uint32_t* block = first->frames.get();
  first.reset();

  auto next = TrackAudio::make_reusing(48000, 600, 0);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->frames.get(), block);
  // The capacity is the 600 frames asked for, although the reused block has room for 1000.
  EXPECT_EQ(next->capacity, 600u);
  EXPECT_EQ(next->rate, 48000u);
  EXPECT_EQ(next->decoded.load(), 0u) << "an earlier song's frames are never counted as decoded";

  // Larger than any kept block: a new, zeroed one.
  auto larger = TrackAudio::make_reusing(44100, 5000, 5000);
  ASSERT_TRUE(larger);
  EXPECT_NE(larger->frames.get(), block);
  for (uint64_t i = 0; i < 5000; ++i) ASSERT_EQ(larger->frames[i], 0u);

  // A plain store is the system's again when let go.
  auto plain = TrackAudio::make(44100, 100, 100);
  plain.reset();
  next.reset();
  larger.reset();
  uint64_t frames = 0;
  uint32_t* kept = store_pool::take(5000, frames);
  EXPECT_NE(kept, nullptr);
  EXPECT_EQ(frames, 5000u);
  std::free(kept);
  store_pool::clear();
}
