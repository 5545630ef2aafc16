/*
 * Drives a fixed-capacity ring through the producer and consumer ends that make_spsc_ring returns:
 * entries must leave in push order, a full ring must refuse, and the positions must survive their
 * wrap. One test puts the two ends on two threads; the others alternate between them on one
 * thread. The table at the end is separate and pins saturate_round for NaN, infinity and
 * out-of-range values.
 */
#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include "vt-audio/mixer/spsc_ring.h"

using namespace vt::audio;

TEST(SpscRing, FullRingRefusesAndKeepsTheEntryUntilAPop) {
  auto ring = make_spsc_ring<std::unique_ptr<int>>(1024);
  for (int i = 0; i < 1024; ++i) ASSERT_TRUE(ring.producer.push(std::make_unique<int>(i)));
  auto extra = std::make_unique<int>(1024);
  // std::move is only a cast, so extra is emptied only if push really takes it.
  EXPECT_FALSE(ring.producer.push(std::move(extra)));
  ASSERT_TRUE(extra) << "a refused entry stays with the caller";
  EXPECT_EQ(**ring.consumer.pop(), 0);
  EXPECT_TRUE(ring.producer.push(std::move(extra)));
  EXPECT_EQ(ring.consumer.held(), 1024u);
}

TEST(SpscRing, PositionsWrapAtTwiceTheCapacity) {
  auto ring = make_spsc_ring<int>(1024);
  // Interleave with a backlog of 700 so the positions cross 1023 and 2047
  // with entries on both sides of the wrap.
  int next_in = 0, next_out = 0;
  for (; next_in < 700; ++next_in) ASSERT_TRUE(ring.producer.push(int(next_in)));
  // Over 3000 rounds next_in runs from 700 to 3700 and next_out from 0 to 3000, so both ends pass
  // 2048 while every value stays checkable by count.
  for (int round = 0; round < 3000; ++round) {
    ASSERT_TRUE(ring.producer.push(int(next_in))) << "refused with only 700 held, round " << round;
    ++next_in;
    auto v = ring.consumer.pop();
    ASSERT_TRUE(v);
    ASSERT_EQ(*v, next_out++);
  }
  // 700 entries are held here, so 324 more, 3700 to 4023, fill the ring exactly.
  for (; next_in < next_out + 1024; ++next_in) ASSERT_TRUE(ring.producer.push(int(next_in)));
  EXPECT_FALSE(ring.producer.push(int(next_in)));
  while (auto v = ring.consumer.pop()) ASSERT_EQ(*v, next_out++);
  EXPECT_EQ(next_out, next_in);
}

TEST(SpscRing, BulkWritesAreAllOrNothingAndSplitAtTheEnd) {
  auto ring = make_spsc_ring<float>(8);
  std::vector<float> six(6), out(8);
  std::iota(six.begin(), six.end(), 1.0f);
  ASSERT_TRUE(ring.producer.write_all(six));
  EXPECT_FALSE(ring.producer.write_all(six)) << "only 2 free";
  ASSERT_EQ(ring.consumer.read(std::span<float>(out.data(), 4)), 4u);
  // 6 more: slots 6, 7 then 0..3.
  ASSERT_TRUE(ring.producer.write_all(six));
  EXPECT_EQ(ring.producer.free_slots(), 0u) << "exactly full";
  ASSERT_EQ(ring.consumer.read(out), 8u);
  EXPECT_EQ(out, (std::vector<float>{5, 6, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(ring.consumer.read(out), 0u);
  EXPECT_FALSE(ring.producer.write_all(std::vector<float>(9))) << "larger than the ring";
}

TEST(SpscRing, EntriesLeftInTheRingAreReleasedWithIt) {
  auto owned = std::make_shared<int>(7);
  // The move below makes the ring the sole owner, so the weak pointer expires only when the ring
  // destroys its entry.
  std::weak_ptr<int> watch = owned;
  {
    auto ring = make_spsc_ring<std::shared_ptr<int>>(4);
    ASSERT_TRUE(ring.producer.push(std::move(owned)));
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
}

TEST(SpscRing, TwoThreadsPassEveryEntryInOrder) {
  auto ring = make_spsc_ring<uint64_t>(64);
  constexpr uint64_t kCount = 200'000;
  std::thread producer([&] {
    // i advances only on success, so a refused value is copied afresh and tried again; 200000
    // entries through 64 slots amount to 3125 full rings.
    for (uint64_t i = 0; i < kCount;) {
      uint64_t v = i;
      if (ring.producer.push(std::move(v))) ++i;
    }
  });
  uint64_t expect = 0;
  while (expect < kCount) {
    if (auto v = ring.consumer.pop()) {
      ASSERT_EQ(*v, expect);
      ++expect;
    }
  }
  producer.join();
}

#include <cmath>
#include <limits>

#include "vt-audio/mixer/saturate.h"

TEST(SaturateRound, EveryInputHasADefinedResult) {
  // 2^64 - 1 is not a double and converts to 2^64, so 2^64 itself must already saturate.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const struct {
    double in;
    uint64_t u64;
    int32_t i32;
  } cases[] = {
      {NAN, 0, 0},
      {-1.0, 0, -1},
      {2.5, 3, 3},
      {-2.5, 0, -3},
      {1e30, kMax, std::numeric_limits<int32_t>::max()},
      {-1e30, 0, std::numeric_limits<int32_t>::min()},
      {INFINITY, kMax, std::numeric_limits<int32_t>::max()},
      {18446744073709551616.0, kMax, std::numeric_limits<int32_t>::max()},  // 2^64
      {9007199254740992.0, 9007199254740992ull, std::numeric_limits<int32_t>::max()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(saturate_round<uint64_t>(c.in), c.u64) << c.in;
    EXPECT_EQ(saturate_round<int32_t>(c.in), c.i32) << c.in;
  }
}
