/*
 * Holds the process-wide parts of the audio layer: the texts for status codes, the event that
 * audio threads wait on, the one installed back end, per-thread scheduling, and the in-memory
 * registry tree. A back end built by `make_program_audio_backend` takes effect once passed to
 * `set_audio_backend`; `audio_backend` then hands it out, making a simulation if the slot is still
 * empty. `backend_lock` guards that slot, while each `Registry` guards its own tree with its own
 * lock. Registry reads and writes share one path walk, which creates missing keys only for the
 * writers.
 */
#include "os/audio.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string_view>

#include "os/audio_alsa.h"
#include "os/audio_sim.h"
#include "os/thread.h"

namespace vt::os {

// Success codes have no case either, so they give an empty text just like unknown codes.
std::string audio_code_message(uint32_t code) {
  switch (code) {
    case kAudioFail: return "Unspecified error";
    case kAudioNoInterface: return "No such interface supported";
    case kAudioNotFound: return "Element not found.";
    case kAudioDeviceInvalidated: return "The audio device was unplugged or is no longer available.";
    case kAudioUnsupportedFormat: return "The requested sample format is not supported by the audio device.";
    case kAudioDeviceInUse: return "The audio device is already in use.";
    case kAudioBufferSizeNotAligned: return "The requested buffer size is not aligned.";
    case kAudioBufferTooLarge: return "The requested buffer size is too large.";
    default: return {};
  }
}

namespace {

class CondEvent final : public AudioEvent {
 public:
  bool wait(uint32_t timeout_ms) override {
    // Once a waiter is bound, `signalled_` is no longer consulted, so `signal()` cannot end a
    // wait.
    if (waiter_) return waiter_->wait(timeout_ms);
    std::unique_lock<std::mutex> lock(lock_);
    // The predicate catches a signal that came before the wait and ignores spurious wake-ups.
    // Signals do not add up: two before one wait give one true, and the next wait needs a new
    // signal.
    if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return signalled_; })) return false;
    signalled_ = false;  // auto-reset
    return true;
  }
  void signal() override {
    {
      std::lock_guard<std::mutex> lock(lock_);
      signalled_ = true;
    }
    cv_.notify_one();
  }
  void bind(std::shared_ptr<AudioWaiter> waiter) override { waiter_ = std::move(waiter); }

 private:
  // Set and read only by the waiting thread.
  std::shared_ptr<AudioWaiter> waiter_;
  std::mutex lock_;
  std::condition_variable cv_;
  bool signalled_ = false;
};

std::mutex backend_lock;
// Callers must hold `backend_lock` for as long as they use the returned reference.
std::shared_ptr<AudioBackend>& backend_slot() {
  static std::shared_ptr<AudioBackend> slot;
  return slot;
}

thread_local bool pro_audio_raised = false;

}  // namespace

std::shared_ptr<AudioEvent> create_audio_event() { return std::make_shared<CondEvent>(); }

// The reference carries no ownership: after `set_audio_backend` replaces the back end, it stays
// valid only if someone else still holds a share.
AudioBackend& audio_backend() {
  std::lock_guard<std::mutex> lock(backend_lock);
  auto& slot = backend_slot();
  if (!slot) slot = std::make_shared<SimAudio>();
  return *slot;
}

void set_audio_backend(std::shared_ptr<AudioBackend> backend) {
  // Declared outside the locked block so that the old back end is destroyed after the lock is
  // released; a destructor that called `audio_backend()` under the lock would deadlock.
  std::shared_ptr<AudioBackend> old;
  {
    std::lock_guard<std::mutex> lock(backend_lock);
    old = std::exchange(backend_slot(), std::move(backend));
  }
}

std::shared_ptr<AudioBackend> make_program_audio_backend(bool headless) {
  const char* chosen = std::getenv(kAudioBackendVariable);
  if (!headless && !(chosen && std::string_view(chosen) == "sim")) return make_alsa_audio();
  auto sim = std::make_shared<SimAudio>();
  // Nothing in the program reads the devices' record of what they played:
  // tests in another process hear it through the tap folder.
  sim->keep_taps(false);
  if (const char* delay = std::getenv(kSimLoopbackDelayVariable)) {
    char* end = nullptr;
    const long long us = std::strtoll(delay, &end, 10);
    // The whole text must be a number from 0 to ten seconds in microseconds: "500" is taken, while
    // "500us" stops at the "u" and is ignored, as is an empty text.
    if (end != delay && *end == '\0' && us >= 0 && us <= 10'000'000)
      for (const char* id : {"speakers", "headphones"})
        sim->update_endpoint(id, [us](SimEndpointSpec& spec) { spec.loopback_latency_us = us; });
  }
  if (const char* name = std::getenv(kSimControllerOutputVariable); name && *name && std::strlen(name) <= 128) {
    SimEndpointSpec spec = SimAudio::stereo_float_endpoint("controller", name);
    spec.mix_format = make_wave_format(48000, 4, 32, 32, true);
    spec.exclusive_formats = {make_wave_format(48000, 4, 32, 32, true), make_wave_format(44100, 4, 32, 32, true)};
    sim->add_endpoint(std::move(spec));
  }
  return sim;
}

bool enter_pro_audio_scheduling() {
  pro_audio_raised = try_realtime_priority();
  return pro_audio_raised;
}

void leave_pro_audio_scheduling() {
  // Without this check, a thread that was never raised would lose whatever scheduling policy it
  // already had.
  if (!pro_audio_raised) return;
  sched_param p{};
  (void)pthread_setschedparam(pthread_self(), SCHED_OTHER, &p);
  pro_audio_raised = false;
}

std::optional<uint64_t> current_thread_cpu_us() {
  timespec ts{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return std::nullopt;
  // Part microseconds are cut off: 2 s and 1,999 ns give 2,000,001.
  return uint64_t(ts.tv_sec) * 1'000'000u + uint64_t(ts.tv_nsec) / 1000u;
}

// ---- Registry ----

struct RegistryValue {
  std::u16string name;
  RegType type = RegType::sz;
  // `type` tells which of `text` and `dword` counts; the setters leave the other one as it was.
  std::u16string text;
  uint32_t dword = 0;
};

// Nodes are shared, so a `RegistryKey` a caller holds keeps its node alive even after `remove_key`
// detaches it from the tree.
struct RegistryNode {
  std::u16string name;
  std::vector<std::shared_ptr<RegistryNode>> children;
  std::vector<RegistryValue> values;
};

struct Registry::Impl {
  std::mutex lock;
  std::shared_ptr<RegistryNode> root = std::make_shared<RegistryNode>();
};

namespace {

// Ignores case for ASCII letters only: "Asio" matches "ASIO", but accented letters must be
// identical.
bool same_name(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - 32) : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// Empty parts are dropped, so leading, doubled and trailing backslashes do not matter:
// `\SOFTWARE\\ASIO\` gives SOFTWARE and ASIO.
std::vector<std::u16string> split_path(const std::u16string& path) {
  std::vector<std::u16string> parts;
  std::u16string cur;
  for (char16_t c : path) {
    if (c == u'\\') {
      if (!cur.empty()) parts.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) parts.push_back(std::move(cur));
  return parts;
}

// The caller holds the registry's lock. An empty path returns the starting node, and with `create`
// the result is never null, which the setters rely on when they dereference it.
std::shared_ptr<RegistryNode> find_node(std::shared_ptr<RegistryNode> node, const std::u16string& path,
                                        bool create) {
  for (const auto& part : split_path(path)) {
    std::shared_ptr<RegistryNode> next;
    for (auto& child : node->children)
      if (same_name(child->name, part)) next = child;
    if (!next) {
      if (!create) return nullptr;
      next = std::make_shared<RegistryNode>();
      next->name = part;
      node->children.push_back(next);
    }
    node = std::move(next);
  }
  return node;
}

// The reference points into the node's vector, so another value added to that node can invalidate
// it; use it before releasing the lock.
RegistryValue& value_slot(RegistryNode& node, const std::u16string& name) {
  for (auto& v : node.values)
    if (same_name(v.name, name)) return v;
  RegistryValue fresh;
  fresh.name = name;
  node.values.push_back(std::move(fresh));
  return node.values.back();
}

}  // namespace

Registry::Registry() : impl_(std::make_unique<Impl>()) {}
// Defined here because destroying `impl_` needs the complete `Impl`, which the header only
// declares.
Registry::~Registry() = default;

std::optional<RegistryKey> Registry::open_machine_key(const std::u16string& path) {
  std::lock_guard<std::mutex> lock(impl_->lock);
  auto node = find_node(impl_->root, path, false);
  if (!node) return std::nullopt;
  return RegistryKey(std::move(node));
}

std::pair<uint32_t, std::u16string> Registry::enum_key(const RegistryKey& key, uint32_t index, uint32_t capacity) {
  std::lock_guard<std::mutex> lock(impl_->lock);
  if (index >= key->children.size()) return {kRegNoMoreItems, {}};
  const auto& name = key->children[index]->name;
  // The terminator counts: a name of 4 units needs a capacity of 5.
  if (name.size() + 1 > capacity) return {kRegMoreData, {}};
  return {kRegOk, name};
}

RegValueRead Registry::get_string_value(const RegistryKey& key, const std::u16string& sub_key,
                                        const std::u16string& name, uint32_t capacity_bytes) {
  std::lock_guard<std::mutex> lock(impl_->lock);
  RegValueRead out;
  // The cast only satisfies `find_node`'s signature; with `create` false nothing is modified.
  auto node = find_node(std::const_pointer_cast<RegistryNode>(key), sub_key, false);
  // `status` starts as kRegNotFound, so a missing key and a missing value read alike.
  if (!node) return out;
  for (const auto& v : node->values) {
    if (!same_name(v.name, name)) continue;
    if (v.type != RegType::sz) {
      out.status = kRegWrongType;
      return out;
    }
    // Two bytes per unit plus the terminator: "ASIO" needs 10 bytes.
    const uint32_t need = uint32_t((v.text.size() + 1) * 2);
    if (need > capacity_bytes) {
      out.status = kRegMoreData;
      return out;
    }
    out.status = kRegOk;
    out.data.assign(v.text.begin(), v.text.end());
    out.data.push_back(0);
    out.bytes = need;
    return out;
  }
  return out;
}

void Registry::set_string(const std::u16string& path, const std::u16string& name, const std::u16string& value) {
  std::lock_guard<std::mutex> lock(impl_->lock);
  auto& v = value_slot(*find_node(impl_->root, path, true), name);
  v.type = RegType::sz;
  v.text = value;
}

void Registry::set_dword(const std::u16string& path, const std::u16string& name, uint32_t value) {
  std::lock_guard<std::mutex> lock(impl_->lock);
  auto& v = value_slot(*find_node(impl_->root, path, true), name);
  // Changing the type is enough to make `get_string_value` answer kRegWrongType, even if an old
  // text remains.
  v.type = RegType::dword;
  v.dword = value;
}

void Registry::add_key(const std::u16string& path) {
  std::lock_guard<std::mutex> lock(impl_->lock);
  find_node(impl_->root, path, true);
}

void Registry::remove_key(const std::u16string& path) {
  std::lock_guard<std::mutex> lock(impl_->lock);
  auto parts = split_path(path);
  // An empty path names the root, which cannot be removed.
  if (parts.empty()) return;
  const auto last = parts.back();
  parts.pop_back();
  std::u16string parent;
  // For `A\B\C` this builds `A\B\`, whose trailing backslash `split_path` ignores; for a top-level
  // key it stays empty, which finds the root.
  for (const auto& p : parts) parent += p + u"\\";
  auto node = find_node(impl_->root, parent, false);
  if (!node) return;
  // The key's whole subtree goes with it.
  std::erase_if(node->children, [&](const auto& c) { return same_name(c->name, last); });
}

}  // namespace vt::os
