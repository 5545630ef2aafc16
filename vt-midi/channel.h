// An unbounded channel with many senders and one receiver. A send never
// blocks and takes no lock: it links one node into a lock-free queue and wakes
// the receiver through an atomic wait, so a driver callback can send while the
// receiver is busy. The receiver blocks until something arrives or every
// sender is gone. Nothing bounds the queue: under a flood it grows by one node
// per item until the receiver catches up.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace vt::midi {

template <class T>
class ChannelCore {
 public:
  ChannelCore() : head_(&stub_), tail_(&stub_) {}
  ~ChannelCore() {
    while (pop()) {
    }
  }
  ChannelCore(const ChannelCore&) = delete;
  ChannelCore& operator=(const ChannelCore&) = delete;

  bool push(T value) {
    if (!receiver_alive.load(std::memory_order_acquire)) return false;
    link(new Node(std::move(value)));
    wake();
    return true;
  }

  // Single consumer only.
  std::optional<T> pop() {
    Link* tail = tail_;
    Link* next = tail->next.load(std::memory_order_acquire);
    if (tail == &stub_) {
      if (!next) return std::nullopt;
      tail_ = next;
      tail = next;
      next = next->next.load(std::memory_order_acquire);
    }
    if (next) {
      tail_ = next;
      return take(tail);
    }
    // `tail` is the last linked node, or a push is half done behind it.
    if (tail != head_.load(std::memory_order_acquire)) return std::nullopt;
    link(&stub_);
    next = tail->next.load(std::memory_order_acquire);
    if (next) {
      tail_ = next;
      return take(tail);
    }
    return std::nullopt;
  }

  uint32_t wake_count() const { return wakes_.load(std::memory_order_acquire); }
  void wait_for_wake(uint32_t seen) const { wakes_.wait(seen, std::memory_order_acquire); }
  void wake() {
    wakes_.fetch_add(1, std::memory_order_acq_rel);
    wakes_.notify_one();
  }

  std::atomic<size_t> senders{0};
  std::atomic<bool> receiver_alive{true};

 private:
  struct Link {
    std::atomic<Link*> next{nullptr};
  };
  struct Node : Link {
    explicit Node(T v) : value(std::move(v)) {}
    T value;
  };

  void link(Link* node) {
    node->next.store(nullptr, std::memory_order_relaxed);
    Link* previous = head_.exchange(node, std::memory_order_acq_rel);
    previous->next.store(node, std::memory_order_release);
  }

  static std::optional<T> take(Link* link) {
    Node* node = static_cast<Node*>(link);
    std::optional<T> value(std::move(node->value));
    delete node;
    return value;
  }

  Link stub_;  // keeps the queue non-empty; carries no value
  std::atomic<Link*> head_;  // producers link here
  Link* tail_;               // the consumer takes from here
  std::atomic<uint32_t> wakes_{0};
};

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<ChannelCore<T>> core) : core_(std::move(core)) {
    if (core_) core_->senders.fetch_add(1, std::memory_order_acq_rel);
  }
  Sender(const Sender& other) : Sender(other.core_) {}
  Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~Sender() { reset(); }

  // False when the receiver is gone (the value is dropped) or this sender is empty.
  bool send(T value) const { return core_ && core_->push(std::move(value)); }
  explicit operator bool() const { return core_ != nullptr; }
  void reset() {
    if (!core_) return;
    if (core_->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) core_->wake();
    core_.reset();
  }

 private:
  std::shared_ptr<ChannelCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<ChannelCore<T>> core) : core_(std::move(core)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    reset();
    core_ = std::move(other.core_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { reset(); }

  // Waits without limit; nothing when every sender is gone and the queue is empty.
  std::optional<T> recv() {
    for (;;) {
      uint32_t seen = core_->wake_count();
      if (auto value = core_->pop()) return value;
      if (core_->senders.load(std::memory_order_acquire) == 0) return core_->pop();
      core_->wait_for_wake(seen);
    }
  }
  // Nothing when the queue is empty right now (or disconnected and drained).
  std::optional<T> try_recv() { return core_->pop(); }

  explicit operator bool() const { return core_ != nullptr; }

 private:
  void reset() {
    if (core_) core_->receiver_alive.store(false, std::memory_order_release);
    core_.reset();
  }
  std::shared_ptr<ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto core = std::make_shared<ChannelCore<T>>();
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace vt::midi
