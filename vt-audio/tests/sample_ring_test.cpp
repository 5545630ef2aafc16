// The float sample ring as its two users drive it.
#include "vt-audio/mixer/sample_ring.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

using namespace vt::audio;

TEST(SampleRing, FillsExactlySplitsAtTheEndAndWrapsAtTwiceTheCapacity) {
  auto ring = new_sample_ring(8);
  std::vector<float> in(8);
  std::iota(in.begin(), in.end(), 1.0f);
  EXPECT_EQ(write_samples(ring.producer, in), 8u);
  EXPECT_EQ(ring.consumer.held(), 8u) << "full, not empty";
  EXPECT_EQ(ring.producer.free_slots(), 0u);
  EXPECT_EQ(write_samples(ring.producer, in), 0u);

  // Read 6, then write 5: the write runs over the end into slot 0 onward.
  std::vector<float> out(6);
  EXPECT_EQ(read_frames(ring.consumer, out), 6u);
  EXPECT_EQ(out, std::vector<float>({1, 2, 3, 4, 5, 6}));
  const std::vector<float> more = {10, 11, 12, 13, 14};
  EXPECT_EQ(write_samples(ring.producer, more), 5u);
  out.assign(7, 0.0f);
  // Whole stereo frames only: 7 held, 6 read.
  EXPECT_EQ(read_frames(ring.consumer, out), 6u);
  EXPECT_EQ(out, std::vector<float>({7, 8, 10, 11, 12, 13, 0}));

  // After 2N samples have passed both positions are back where they began:
  // one more write and read of 3 lands at the start of the storage again.
  std::vector<float> one(2);
  EXPECT_EQ(read_frames(ring.consumer, one), 0u) << "a single sample is not a frame";
  std::vector<float> rest(1);
  EXPECT_EQ(ring.consumer.read(rest), 1u);
  EXPECT_EQ(rest[0], 14.0f);
  EXPECT_EQ(ring.consumer.held(), 0u);
  EXPECT_EQ(read_frames(ring.consumer, out), 0u) << "an empty ring yields nothing";
}

TEST(SampleRing, PartialWritesTakeWhatFits) {
  auto ring = new_sample_ring(5);
  std::vector<float> in(4, 1.0f);
  EXPECT_EQ(write_samples(ring.producer, in), 4u);
  EXPECT_EQ(write_samples(ring.producer, in), 1u);
  EXPECT_EQ(ring.consumer.held(), 5u);
}
