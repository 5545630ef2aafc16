// The one bounded ring every engine queue is made of: exactly one producer
// thread and one consumer thread, no lock, no allocation after creation.
//
// Positions run over [0, 2 x capacity) so a full ring and an empty ring differ
// without a spare slot. Each side caches the other side's position and rereads
// the shared one only when its cache says full (producer) or empty (consumer),
// so in steady state neither side touches the other's cache line.
//
// Entries live in raw storage: a push constructs in place, a pop moves the
// entry out and destroys the slot, and entries still held when the last side
// goes are destroyed with their own destructor (for commands: releasing what
// they own). Several application threads sharing one side must serialise it
// themselves (the mixer handle keeps a lock per side for that).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

namespace vt::audio {

namespace ring_detail {

inline constexpr size_t kLine = 128;

// Shared part of one ring, reference-counted by its two sides.
template <class T>
class RingBlock {
 public:
  explicit RingBlock(uint64_t capacity)
      : capacity_(capacity), slots_(static_cast<Slot*>(::operator new[](sizeof(Slot) * capacity,
                                                                       std::align_val_t(alignof(Slot))))) {}
  RingBlock(const RingBlock&) = delete;
  RingBlock& operator=(const RingBlock&) = delete;
  ~RingBlock() {
    if constexpr (!std::is_trivially_destructible_v<T>) {
      uint64_t h = head.load(std::memory_order_acquire);
      uint64_t t = tail.load(std::memory_order_acquire);
      while (h != t) {
        std::destroy_at(slot(h));
        h = next(h, 1);
      }
    }
    ::operator delete[](slots_, std::align_val_t(alignof(Slot)));
  }

  uint64_t capacity() const { return capacity_; }
  T* slot(uint64_t pos) { return std::launder(reinterpret_cast<T*>(&slots_[index(pos)])); }
  void* raw_slot(uint64_t pos) { return &slots_[index(pos)]; }
  uint64_t index(uint64_t pos) const { return pos < capacity_ ? pos : pos - capacity_; }
  uint64_t next(uint64_t pos, uint64_t k) const {
    return pos < 2 * capacity_ - k ? pos + k : pos + k - 2 * capacity_;
  }
  uint64_t held(uint64_t head_pos, uint64_t tail_pos) const {
    return head_pos <= tail_pos ? tail_pos - head_pos : tail_pos + 2 * capacity_ - head_pos;
  }

  // Written only by the consumer / only by the producer; each on its own line.
  alignas(kLine) std::atomic<uint64_t> head{0};
  alignas(kLine) std::atomic<uint64_t> tail{0};

 private:
  struct alignas(alignof(T)) Slot {
    std::byte bytes[sizeof(T)];
  };
  alignas(kLine) const uint64_t capacity_;
  Slot* const slots_;
};

}  // namespace ring_detail

template <class T>
class SpscConsumer;

// Producer side. Real-time safe: `push` and `write` never block or allocate.
template <class T>
class SpscProducer {
 public:
  SpscProducer() = default;

  bool valid() const { return block_ != nullptr; }
  uint64_t capacity() const { return block_->capacity(); }

  // Free slots, refreshing the consumer position.
  uint64_t free_slots() {
    head_cache_ = block_->head.load(std::memory_order_acquire);
    return block_->capacity() - block_->held(head_cache_, tail_);
  }

  // Moves the entry in and answers true; when the ring is full answers false
  // and leaves the entry untouched with the caller.
  bool push(T&& entry) {
    if (looks_full(1)) return false;
    ::new (block_->raw_slot(tail_)) T(std::move(entry));
    publish(1);
    return true;
  }

  // Writes all of `items` or nothing (trivially copyable entries only);
  // a run that wraps round the storage end is written in two spans.
  bool write_all(std::span<const T> items)
    requires std::is_trivially_copyable_v<T>
  {
    uint64_t k = items.size();
    if (k == 0) return true;
    if (k > block_->capacity() || looks_full(k)) return false;
    uint64_t first = std::min<uint64_t>(block_->capacity() - block_->index(tail_), k);
    std::copy_n(items.data(), first, static_cast<T*>(block_->raw_slot(tail_)));
    if (first < k) std::copy_n(items.data() + first, k - first, static_cast<T*>(block_->raw_slot(0)));
    publish(k);
    return true;
  }

 private:
  friend struct RingMaker;
  explicit SpscProducer(std::shared_ptr<ring_detail::RingBlock<T>> block) : block_(std::move(block)) {}

  // True when fewer than k slots are free, after rereading the shared head.
  bool looks_full(uint64_t k) {
    if (block_->capacity() - block_->held(head_cache_, tail_) >= k) return false;
    head_cache_ = block_->head.load(std::memory_order_acquire);
    return block_->capacity() - block_->held(head_cache_, tail_) < k;
  }
  void publish(uint64_t k) {
    tail_ = block_->next(tail_, k);
    block_->tail.store(tail_, std::memory_order_release);
  }

  std::shared_ptr<ring_detail::RingBlock<T>> block_;
  uint64_t head_cache_ = 0;
  uint64_t tail_ = 0;
};

// Consumer side. Real-time safe: `pop` and `read` never block or allocate.
template <class T>
class SpscConsumer {
 public:
  SpscConsumer() = default;

  bool valid() const { return block_ != nullptr; }
  uint64_t capacity() const { return block_->capacity(); }

  // Entries waiting, refreshing the producer position.
  uint64_t held() {
    tail_cache_ = block_->tail.load(std::memory_order_acquire);
    return block_->held(head_, tail_cache_);
  }

  std::optional<T> pop() {
    std::optional<T> out;
    if (!ready()) return out;
    out.emplace(std::move(*block_->slot(head_)));
    release_slot();
    return out;
  }

  // Moves the next entry into `out` (replacing what it held); false when empty.
  bool pop_into(T& out) {
    if (!ready()) return false;
    out = std::move(*block_->slot(head_));
    release_slot();
    return true;
  }

  // Copies up to out.size() waiting entries out; returns how many.
  uint64_t read(std::span<T> out)
    requires std::is_trivially_copyable_v<T>
  {
    uint64_t k = std::min<uint64_t>(held(), out.size());
    if (k == 0) return 0;
    uint64_t first = std::min<uint64_t>(block_->capacity() - block_->index(head_), k);
    std::copy_n(static_cast<const T*>(block_->raw_slot(head_)), first, out.data());
    if (first < k) std::copy_n(static_cast<const T*>(block_->raw_slot(0)), k - first, out.data() + first);
    head_ = block_->next(head_, k);
    block_->head.store(head_, std::memory_order_release);
    return k;
  }

  // Drops every waiting entry (trivially copyable entries: no destructor runs).
  void skip_all()
    requires std::is_trivially_copyable_v<T>
  {
    head_ = tail_cache_ = block_->tail.load(std::memory_order_acquire);
    block_->head.store(head_, std::memory_order_release);
  }

 private:
  friend struct RingMaker;
  explicit SpscConsumer(std::shared_ptr<ring_detail::RingBlock<T>> block) : block_(std::move(block)) {}

  bool ready() {
    if (head_ != tail_cache_) return true;
    tail_cache_ = block_->tail.load(std::memory_order_acquire);
    return head_ != tail_cache_;
  }
  // The entry has been moved out: end its life, then publish the slot as free.
  void release_slot() {
    std::destroy_at(block_->slot(head_));
    head_ = block_->next(head_, 1);
    block_->head.store(head_, std::memory_order_release);
  }

  std::shared_ptr<ring_detail::RingBlock<T>> block_;
  uint64_t head_ = 0;
  uint64_t tail_cache_ = 0;
};

template <class T>
struct SpscRing {
  SpscProducer<T> producer;
  SpscConsumer<T> consumer;
};

struct RingMaker {
  template <class T>
  static SpscRing<T> make(uint64_t capacity) {
    auto block = std::make_shared<ring_detail::RingBlock<T>>(capacity < 1 ? 1 : capacity);
    return SpscRing<T>{SpscProducer<T>(block), SpscConsumer<T>(block)};
  }
};

// A new ring with room for `capacity` entries (at least 1); allocates here only.
template <class T>
SpscRing<T> make_spsc_ring(uint64_t capacity) {
  return RingMaker::make<T>(capacity);
}

}  // namespace vt::audio
