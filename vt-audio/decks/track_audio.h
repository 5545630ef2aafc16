// A decoded song (or stem) in memory: 16-bit stereo frames packed one per
// 32-bit word, left in the low half. The store is allocated once at its full
// capacity, so readers on the audio thread never see it move. Shared by
// reference count between the decode worker, the loader and the deck; the
// deck never frees it on the audio thread (it leaves through the return ring).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "os/memory.h"
#include "vt-audio/decks/store_pool.h"
#include "vt-audio/media/error_text.h"

namespace vt::audio {

// How a song's store goes when the song is let go.
struct StoreRelease {
  uint64_t block_frames = 0;  // the block's own size, at least the song's capacity
  bool pooled = false;        // back to the store pool rather than the system
  void operator()(uint32_t* p) const {
    if (pooled) {
      store_pool::give(p, block_frames);
    } else {
      std::free(p);
    }
  }
};

struct TrackAudio {
  using FreeFrames = StoreRelease;

  TrackAudio() = default;
  // A store of `capacity_frames` zeroed frames. calloc leaves untouched pages
  // uncommitted, so a twenty-minute store for a short song of unknown length
  // costs only what is written (to the next huge page, where the system
  // grants them). Null when the memory cannot be had.
  static std::shared_ptr<TrackAudio> make(uint32_t rate_hz, uint64_t capacity_frames, uint64_t expected_frames) {
    auto* p = static_cast<uint32_t*>(std::calloc(capacity_frames ? capacity_frames : 1, sizeof(uint32_t)));
    if (!p) return nullptr;
    os::advise_huge_pages(p, capacity_frames * sizeof(uint32_t));
    auto t = std::make_shared<TrackAudio>();
    t->frames.reset(p);
    t->capacity = capacity_frames;
    t->expected = expected_frames;
    t->rate = rate_hz;
    return t;
  }

  // The decoder's store: a block kept by the store pool when one is large
  // enough, else a new zeroed one; either way it goes back to the pool when
  // the song is let go. A kept block's frames at and past `decoded` hold an
  // earlier song's audio, so it suits only readers bound by `decoded`, as
  // every deck and stem read is. Null when the memory cannot be had.
  static std::shared_ptr<TrackAudio> make_reusing(uint32_t rate_hz, uint64_t capacity_frames,
                                                  uint64_t expected_frames) {
    uint64_t block = 0;
    uint32_t* p = store_pool::take(capacity_frames, block);
    if (!p) {
      block = capacity_frames ? capacity_frames : 1;
      p = static_cast<uint32_t*>(std::calloc(block, sizeof(uint32_t)));
      if (!p) return nullptr;
      os::advise_huge_pages(p, block * sizeof(uint32_t));
    }
    auto t = std::make_shared<TrackAudio>();
    t->frames = std::unique_ptr<uint32_t[], FreeFrames>(p, FreeFrames{block, true});
    t->capacity = capacity_frames;
    t->expected = expected_frames;
    t->rate = rate_hz;
    return t;
  }

  std::unique_ptr<uint32_t[], FreeFrames> frames;
  uint64_t capacity = 0;
  // Written only by the decode worker (release, after the frames); readers
  // load it (acquire) before reading frames below it. Only grows.
  std::atomic<uint64_t> decoded{0};
  uint64_t expected = 0;  // frame count the file declares exactly; 0 when unknown
  uint32_t rate = 0;
  // Worker: set (and notified) after the last `decoded` store. Anyone reads
  // or waits on it.
  std::atomic<bool> finished{false};
  // Whoever gives the song up sets it; the worker stops at its next packet.
  std::atomic<bool> detach{false};
  // Worker: frames dropped because the song ran past `capacity`. Anyone reads.
  std::atomic<uint64_t> cut_frames{0};

  // Why decoding stopped early, when it did. Written once by the worker.
  void set_error(std::string text) { error_.set(std::move(text)); }
  std::optional<std::string> error() const { return error_.get(); }

  // Frames a position may be clamped to: the decoded count once finished,
  // otherwise also what the file declares (the worker will get there).
  uint64_t available_frames() const {
    const bool done = finished.load(std::memory_order_acquire);
    const uint64_t d = decoded.load(std::memory_order_acquire);
    if (done) return d;
    const uint64_t declared = capacity < expected ? capacity : expected;
    return d > declared ? d : declared;
  }

 private:
  ErrorText error_;
};

}  // namespace vt::audio
