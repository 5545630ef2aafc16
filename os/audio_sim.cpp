/*
 * Plays the part of the machine's audio devices in memory, so the output code can run and be
 * tested without hardware. A shared SimState holds the devices, and the enumerator, endpoint,
 * client, render client, clock and capture client, made one from another, work on it under its
 * lock. A render stream must be initialised before it starts; its ticker thread then moves the
 * played count on each period, drains the padding and signals the stream's event. Released frames
 * go to the device's tap, the tap folder and, in shared mode, running loopback captures. Simulated
 * ASIO drivers stand apart, with their own lock and a thread that calls the host's buffer switch.
 */
#include "os/audio_sim.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>

#include "os/clock.h"
#include "os/thread.h"

namespace vt::os {

// Block and byte rates are derived, so callers can't pass ones that disagree: 2 channels of 32
// bits give 8 bytes a frame, and at 48000 Hz 384000 bytes a second. valid_bits counts only in the
// extensible form; the plain form has no place for it.
WaveFormatEx make_wave_format(uint32_t rate, uint16_t channels, uint16_t bits, uint16_t valid_bits, bool is_float,
                              bool extensible) {
  WaveFormatEx f;
  f.channels = channels;
  f.samples_per_sec = rate;
  f.bits_per_sample = bits;
  f.block_align = uint16_t(channels * bits / 8);
  f.avg_bytes_per_sec = rate * f.block_align;
  if (extensible) {
    f.format_tag = uint16_t(FormatTag::extensible);
    f.cb_size = 22;
    f.valid_bits_per_sample = valid_bits;
    f.sub_format = is_float ? SubFormat::ieee_float : SubFormat::pcm;
  } else {
    f.format_tag = uint16_t(is_float ? FormatTag::ieee_float : FormatTag::pcm);
  }
  return f;
}

namespace {

// Bound on what one device keeps in memory for tap(). At 48 kHz stereo float (384000 bytes a
// second) 64 MiB lasts just under three minutes; a release that would pass it is left out whole.
constexpr uint64_t kTapLimitBytes = uint64_t(64) << 20;

// perf_counter counts nanoseconds; packet stamps and clock positions use units of 100 ns.
uint64_t qpc_hns() { return uint64_t(perf_counter() / 100); }

AudioError invalidated() { return AudioError{kAudioDeviceInvalidated, {}}; }

// Compares what the formats mean, not how they are written: a plain 32-bit float format equals an
// extensible one with the float sub format. An extensible format with 0 valid bits counts all its
// bits as valid.
bool same_format(const WaveFormatEx& a, const WaveFormatEx& b) {
  auto valid = [](const WaveFormatEx& f) {
    return f.format_tag == uint16_t(FormatTag::extensible) && f.valid_bits_per_sample ? f.valid_bits_per_sample
                                                                                       : f.bits_per_sample;
  };
  auto is_float = [](const WaveFormatEx& f) {
    return f.format_tag == uint16_t(FormatTag::ieee_float) ||
           (f.format_tag == uint16_t(FormatTag::extensible) && f.sub_format == SubFormat::ieee_float);
  };
  return a.samples_per_sec == b.samples_per_sec && a.channels == b.channels &&
         a.bits_per_sample == b.bits_per_sample && valid(a) == valid(b) && is_float(a) == is_float(b);
}

// Rounds because durations made from frame counts are themselves cut short: 448 frames at 44100 Hz
// are 101587 units of 100 ns, which come to 447.998 frames, and truncation would give 447. Zero
// and negative durations give 0, so callers set their own minimum.
uint32_t frames_of(int64_t hns, uint32_t rate) {
  if (hns <= 0) return 0;
  return uint32_t((uint64_t(hns) * rate + 5'000'000) / 10'000'000);  // nearest frame
}

}  // namespace

// One packet waiting in a capture's queue. The frame count stands on its own, so a packet without
// bytes still reports how long it lasts.
struct SimLoopbackPacket {
  std::vector<uint8_t> bytes;  // empty: delivered without data
  uint32_t frames = 0;
  uint32_t flags = 0;
  uint64_t qpc_hns = 0;
};
using SimLoopbackQueue = std::deque<SimLoopbackPacket>;

// A device and what it has played, guarded by the state lock except for tap_file. Streams,
// endpoints and queued tap pieces share ownership, so it outlives its removal from the device list
// for as long as one of them holds it.
struct SimDevice {
  // Queued pieces hold the device too, so the file can't be closed here while the tap writer still
  // has bytes for it.
  ~SimDevice() {
    if (tap_file) std::fclose(tap_file);
  }
  SimEndpointSpec spec;
  // Weak, so a device doesn't keep alive the queue of a capture whose stream is gone; expired
  // entries are skipped when packets are pushed and swept out when a capture stops.
  std::vector<std::weak_ptr<SimLoopbackQueue>> loopbacks;  // running captures
  // False once removed from the list. Streams that still hold the device learn of the removal from
  // this.
  bool present = true;
  bool invalidated = false;  // calls fail, events keep coming
  // While set, the ticker neither counts frames nor signals, and the clock isn't carried on
  // between periods.
  bool stalled = false;
  // Frames added to the position a clock reports; it may be negative, and leaves the played count
  // alone.
  int64_t clock_shift = 0;
  SimTap tap;
  // The tap folder's copy, opened on the first write; used only by the
  // tap writer's thread.
  std::FILE* tap_file = nullptr;
  // Render streams started and not yet stopped; loopback captures aren't counted.
  int running = 0;
};

namespace {

// The tap folder's copies, written on a thread of their own: another process
// (the program under test) has no other way to show what its simulated
// devices played, and a file write inside a release would sit in the render
// thread's period, so what a soak measured would be the disk, not the engine.
class TapWriter {
 public:
  // run() leaves only when quit is set and the queue is empty, so what was queued reaches the
  // writer before the join returns. The lock is let go first because run() needs it to finish.
  ~TapWriter() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      quit_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  // An empty folder turns the copies off. A new folder holds for pieces queued from now on, but a
  // device whose file is already open goes on writing to that file.
  void set_folder(std::string folder) {
    std::lock_guard<std::mutex> lock(mu_);
    folder_ = std::move(folder);
  }
  // Queues a copy of the bytes and returns; never waits for the file.
  void write(std::shared_ptr<SimDevice> device, const uint8_t* bytes, size_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    if (folder_.empty() || n == 0) return;
    // The folder travels with the piece, so append() can use it without taking the lock.
    pending_.push_back({std::move(device), std::vector<uint8_t>(bytes, bytes + n), folder_});
    // The thread starts with the first piece, so a simulation without a tap folder never has one.
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    wake_.notify_one();
  }

 private:
  struct Piece {
    std::shared_ptr<SimDevice> device;
    std::vector<uint8_t> bytes;
    std::string folder;
  };
  // Writes what was queued, in order, until quit with nothing left.
  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return quit_ || !pending_.empty(); });
      // The wait ends with an empty queue only when quit is set, so this is the one way out, and
      // pieces queued before quit are still written.
      if (pending_.empty()) return;
      Piece piece = std::move(pending_.front());
      pending_.pop_front();
      // The file is written without the lock; otherwise write(), called from a release that holds
      // the state lock, would wait for the disk and hold up every stream.
      lock.unlock();
      append(piece);
      lock.lock();
    }
  }
  // Opens the device's file at its first piece and keeps it open. A failed open drops this piece,
  // and the next one tries again.
  static void append(const Piece& piece) {
    SimDevice& device = *piece.device;
    if (!device.tap_file) {
      std::string name = device.spec.id;
      // A slash in the id would name a folder, so "a/b" becomes "a_b.raw".
      std::replace(name.begin(), name.end(), '/', '_');
      // Append mode: a file left by an earlier run is kept and added to.
      device.tap_file = std::fopen((piece.folder + "/" + name + ".raw").c_str(), "ab");
      if (!device.tap_file) return;
    }
    std::fwrite(piece.bytes.data(), 1, piece.bytes.size(), device.tap_file);
    // Flushed after each piece, so another process reading the file sees the bytes without waiting
    // for a full buffer.
    std::fflush(device.tap_file);
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Piece> pending_;
  std::string folder_;
  bool quit_ = false;
  std::thread thread_;
};

}  // namespace

struct SimAsioEntry {
  std::string clsid;
  std::shared_ptr<SimAsioDevice> device;
};

// The state that the back end's objects share. Where locks nest, this one comes first: a release
// takes the tap writer's lock inside it, and making an ASIO driver takes that device's lock inside
// it. Code that holds either of those must not take this one.
struct SimState {
  mutable std::mutex lock;
  std::vector<std::shared_ptr<SimDevice>> devices;  // enumeration order
  // Not checked against the list, so it may name a device that isn't there; the default endpoint
  // is then not found, until one with that id is added.
  std::optional<std::string> default_id;
  bool default_error = false;
  bool enumerator_error = false;
  bool enumeration_error = false;
  bool thread_init_error = false;
  std::vector<SimAsioEntry> asio;
  TapWriter tap_writer;  // has its own lock
  // Whether devices keep what they play in memory for tap() (set before
  // streams start; read by the streams' threads).
  std::atomic<bool> keep_taps{true};

  // The caller holds the lock, which isn't recursive. Where two devices have the same id, the
  // first added is found.
  std::shared_ptr<SimDevice> find(const std::string& id) const {
    for (const auto& d : devices)
      if (d->spec.id == id) return d;
    return nullptr;
  }
};

namespace {

// One stream's device side, shared by the client, its render client and
// clock, and the period clock thread. Guarded by the state lock.
struct SimStream {
  std::shared_ptr<SimState> state;
  std::shared_ptr<SimDevice> device;
  bool initialized = false;
  bool exclusive = false;
  WaveFormatEx format;
  uint32_t buffer_frames = 0;
  uint32_t period_frames = 0;
  // Frames released and not yet played, in shared mode; it stays 0 in exclusive mode, where each
  // fill may take the whole buffer.
  uint32_t padding = 0;
  // Frames the device's clock has counted. It grows by a period at each tick whether or not enough
  // was written, so an underrun doesn't hold the clock back.
  uint64_t played = 0;
  int64_t played_due_ns = 0;  // when the last period was due (perf_counter); 0 before the first
  uint32_t aligned_hint = 0;  // after a "not aligned" refusal
  // The whole buffer that get_buffer hands out, from its start each time rather than as a ring. It
  // is sized once, when the stream is initialised, so pointers to it stay good for the stream's
  // life.
  std::vector<uint8_t> staging;
  std::shared_ptr<AudioEvent> event;
  bool started = false;
  bool loopback = false;
  std::shared_ptr<SimLoopbackQueue> captured;  // while a loopback capture runs

  // The period clock thread.
  std::thread ticker;
  // Guards quit alone. stop_ticker sets quit under it, so a ticker between checking quit and going
  // to sleep can't miss the wake.
  std::mutex wake_lock;
  std::condition_variable wake;
  bool quit = false;

  // Needs the state lock. Calls fail alike in both cases, but the ticker tells them apart: an
  // invalidated device still signals its event, a removed one falls silent.
  bool gone() const { return !device->present || device->invalidated; }

  // The device's clock keeps time as a device's would: at the priority the
  // render thread asks for, and a late wake (a busy machine) catches up at
  // once, so the clock never falls behind because this thread waited.
  void tick_loop(uint64_t period_us) {
    (void)try_realtime_priority();
    // Two clocks advance in step from here: next is the deadline to sleep to, due_ns the same
    // moment on the clock that get_position reads.
    auto next = std::chrono::steady_clock::now();
    int64_t due_ns = perf_counter();
    {
      std::lock_guard<std::mutex> lock(state->lock);
      // Set before the first period ends, so positions move from the start rather than staying at
      // 0 for a whole period.
      played_due_ns = due_ns;
    }
    for (;;) {
      // Counted from the last deadline, not from now, so lateness doesn't add up.
      next += std::chrono::microseconds(period_us);
      due_ns += int64_t(period_us) * 1000;
      {
        std::unique_lock<std::mutex> lock(wake_lock);
        if (wake.wait_until(lock, next, [&] { return quit; })) return;
      }
      std::shared_ptr<AudioEvent> to_signal;
      {
        std::lock_guard<std::mutex> lock(state->lock);
        // The time the period was due, not the time this thread woke, so a late wake doesn't shift
        // the positions worked out from it. It moves on during a stall as well; otherwise the
        // first position after the stall would jump by the stall's whole length.
        played_due_ns = due_ns;
        if (!device->present || device->stalled) continue;
        // An invalidated device stops counting but still signals, so a render thread that sleeps
        // on the event wakes and meets the error.
        if (!device->invalidated) {
          played += period_frames;
          // Unsigned, so the subtraction is guarded: 960 frames of padding less a 480-frame period
          // leave 480, but 300 less 480 must give 0, not wrap round.
          padding = exclusive ? 0 : (padding > period_frames ? padding - period_frames : 0);
        }
        to_signal = event;
      }
      // Signalled after the lock is let go, since the thread it wakes needs that lock at once. The
      // copied pointer keeps the event alive should set_event_handle replace it meanwhile.
      if (to_signal) to_signal->signal();
    }
  }

  // Must be called without the state lock: the ticker may be waiting for it, and the join would
  // never end.
  void stop_ticker() {
    {
      std::lock_guard<std::mutex> lock(wake_lock);
      quit = true;
    }
    wake.notify_all();
    if (ticker.joinable()) ticker.join();
  }
};

class SimRenderClient final : public AudioRenderClient {
 public:
  explicit SimRenderClient(std::shared_ptr<SimStream> s) : s_(std::move(s)) {}
  // A shared stream has room for what the padding leaves: with a 960-frame buffer and 480 still to
  // play, 480 frames are granted and 481 refused. Nothing is reserved; the padding grows only at
  // the release.
  AudioResult<uint8_t*> get_buffer(uint32_t frames) override {
    std::lock_guard<std::mutex> lock(s_->state->lock);
    if (s_->gone()) return invalidated();
    const uint32_t room = s_->exclusive ? s_->buffer_frames : s_->buffer_frames - s_->padding;
    if (frames > room) return AudioError{kAudioBufferTooLarge, {}};
    return s_->staging.data();
  }
  // frames must not pass what get_buffer granted, since that many are read from staging. The flags
  // aren't looked at: what goes out is staging as it stands.
  AudioStatus release_buffer(uint32_t frames, uint32_t) override {
    std::lock_guard<std::mutex> lock(s_->state->lock);
    if (s_->gone()) return invalidated();
    auto& tap = s_->device->tap;
    tap.format = s_->format;
    const size_t n = size_t(frames) * s_->format.block_align;
    if (s_->state->keep_taps.load(std::memory_order_relaxed) && tap.bytes.size() + n <= kTapLimitBytes)
      tap.bytes.insert(tap.bytes.end(), s_->staging.begin(), s_->staging.begin() + n);
    // The folder's copy depends neither on keep_taps nor on the memory limit, so a long run can be
    // recorded whole while tap() keeps little or nothing.
    s_->state->tap_writer.write(s_->device, s_->staging.data(), n);
    // An exclusive stream bypasses the shared mix, so it adds no padding and loopback captures
    // don't hear it.
    if (!s_->exclusive) {
      s_->padding += frames;
      // The stamp is the time of the release plus the spec's latency, turned from microseconds
      // into 100 ns units: 20000 us add 200000. A negative latency counts as 0.
      const uint64_t at = qpc_hns() + uint64_t(std::max<int64_t>(s_->device->spec.loopback_latency_us, 0)) * 10;
      for (auto& weak : s_->device->loopbacks)
        if (auto q = weak.lock())
          q->push_back({std::vector<uint8_t>(s_->staging.begin(), s_->staging.begin() + n), frames, 0, at});
    }
    return AudioDone{};
  }

 private:
  std::shared_ptr<SimStream> s_;
};

class SimClock final : public AudioClock {
 public:
  explicit SimClock(std::shared_ptr<SimStream> s) : s_(std::move(s)) {}
  // The frequency is the sample rate, so positions are in frames.
  AudioResult<uint64_t> get_frequency() override {
    std::lock_guard<std::mutex> lock(s_->state->lock);
    return uint64_t(s_->format.samples_per_sec);
  }
  // Between periods the position moves on with time, as a device's clock
  // does, so it reads the same however late this is asked or the period
  // clock thread ran; a stalled device's clock stands still.
  AudioResult<ClockPosition> get_position() override {
    std::lock_guard<std::mutex> lock(s_->state->lock);
    if (s_->gone()) return invalidated();
    const int64_t now_ns = perf_counter();
    // The played count as of the last due period, plus the time since then in frames: with 4800
    // played and the period due 2.5 ms ago at 48000 Hz, 120 are added and the answer is 4920.
    int64_t pos = int64_t(s_->played) + s_->device->clock_shift;
    if (s_->started && !s_->device->stalled && s_->played_due_ns > 0 && now_ns > s_->played_due_ns)
      pos += (now_ns - s_->played_due_ns) * int64_t(s_->format.samples_per_sec) / 1'000'000'000;
    // A negative clock shift can outweigh what was played; the result stops at 0 rather than
    // wrapping to a huge unsigned position.
    return ClockPosition{uint64_t(std::max<int64_t>(pos, 0)), uint64_t(now_ns / 100)};
  }

 private:
  std::shared_ptr<SimStream> s_;
};

// Reads the queue that start() makes. Packets stay there after a stop, so what was captured before
// it can still be fetched.
class SimCaptureClient final : public AudioCaptureClient {
 public:
  explicit SimCaptureClient(std::shared_ptr<SimStream> s) : s_(std::move(s)) {}
  AudioResult<uint32_t> get_next_packet_size() override {
    std::lock_guard<std::mutex> lock(s_->state->lock);
    if (s_->gone()) return invalidated();
    if (!s_->captured || s_->captured->empty()) return uint32_t(0);
    return s_->captured->front().frames;
  }
  // Lends the front packet without taking it out. Its bytes stay in place while new packets are
  // queued behind it, because adding to a deque's end moves no element; they are gone after
  // release_buffer.
  AudioResult<CapturePacket> get_buffer() override {
    std::lock_guard<std::mutex> lock(s_->state->lock);
    if (s_->gone()) return invalidated();
    if (!s_->captured || s_->captured->empty()) return AudioError{kAudioFail, "no packet waits"};
    const auto& p = s_->captured->front();
    return CapturePacket{p.bytes.empty() ? nullptr : p.bytes.data(), p.frames, p.flags, p.qpc_hns};
  }
  // Takes the whole front packet off, whatever frame count is passed: packets aren't released in
  // parts.
  AudioStatus release_buffer(uint32_t) override {
    std::lock_guard<std::mutex> lock(s_->state->lock);
    if (s_->gone()) return invalidated();
    if (s_->captured && !s_->captured->empty()) s_->captured->pop_front();
    return AudioDone{};
  }

 private:
  std::shared_ptr<SimStream> s_;
};

// One stream's control side. The render client, clock and capture client it hands out share the
// SimStream and may outlive it.
class SimClient final : public AudioClient {
 public:
  SimClient(std::shared_ptr<SimState> state, std::shared_ptr<SimDevice> device) : s_(std::make_shared<SimStream>()) {
    s_->state = std::move(state);
    s_->device = std::move(device);
  }
  // The ticker's thread holds the stream, so without this stop it would run on and keep stream and
  // device alive.
  ~SimClient() override {
    (void)stop();
  }

  AudioResult<WaveFormatEx> get_mix_format() override {
    std::lock_guard<std::mutex> lock(s_->state->lock);
    if (s_->gone()) return invalidated();
    return s_->device->spec.mix_format;
  }
  AudioResult<DevicePeriods> get_device_period() override {
    std::lock_guard<std::mutex> lock(s_->state->lock);
    if (s_->gone()) return invalidated();
    if (s_->device->spec.device_period_error) return AudioError{*s_->device->spec.device_period_error, {}};
    return s_->device->spec.periods;
  }
  bool has_client3() override {
    std::lock_guard<std::mutex> lock(s_->state->lock);
    return s_->device->spec.engine_periods.has_value();
  }
  // The format isn't looked at: the spec has one set of periods for them all.
  AudioResult<EnginePeriods> get_shared_mode_engine_period(const WaveFormatEx&) override {
    std::lock_guard<std::mutex> lock(s_->state->lock);
    if (!s_->device->spec.engine_periods) return AudioError{kAudioNoInterface, {}};
    return *s_->device->spec.engine_periods;
  }
  uint32_t is_format_supported(ShareMode mode, const WaveFormatEx& format) override {
    std::lock_guard<std::mutex> lock(s_->state->lock);
    if (s_->gone()) return kAudioDeviceInvalidated;
    if (mode == ShareMode::exclusive && s_->device->spec.exclusive_question_error)
      return *s_->device->spec.exclusive_question_error;
    return accepts(mode, format) ? kAudioOk : kAudioUnsupportedFormat;
  }
  AudioStatus initialize(ShareMode mode, uint32_t flags, int64_t buffer_hns, int64_t, const WaveFormatEx& format) override {
    std::lock_guard<std::mutex> lock(s_->state->lock);
    // Planned results come before the format check, so one is used up even by a call whose format
    // is then refused.
    if (auto refused = refuse_initialize()) return *refused;
    if (!accepts(mode, format)) return AudioError{kAudioUnsupportedFormat, {}};
    s_->loopback = (flags & kStreamFlagLoopback) != 0;
    const uint32_t rate = format.samples_per_sec;
    s_->exclusive = mode == ShareMode::exclusive;
    if (s_->exclusive) {
      // An exclusive buffer is a single period of the length asked for, and at least one frame,
      // since later divisions and allocations build on it.
      s_->buffer_frames = std::max<uint32_t>(frames_of(buffer_hns, rate), 1);
      s_->period_frames = s_->buffer_frames;
    } else {
      // The period is the device's own, whatever the caller asks; the buffer holds at least one.
      // With a 10 ms default at 48000 Hz, a request for 20 ms gives 480-frame periods in a
      // 960-frame buffer, and a request for 0 gives a buffer of 480.
      s_->period_frames = std::max<uint32_t>(frames_of(s_->device->spec.periods.default_hns, rate), 1);
      s_->buffer_frames = std::max(frames_of(buffer_hns, rate), s_->period_frames);
    }
    set_up(format);
    return AudioDone{};
  }
  AudioStatus initialize_shared_audio_stream(uint32_t, uint32_t period_frames, const WaveFormatEx& format) override {
    std::lock_guard<std::mutex> lock(s_->state->lock);
    if (!s_->device->spec.engine_periods) return AudioError{kAudioNoInterface, {}};
    if (auto refused = refuse_initialize()) return *refused;
    if (!accepts(ShareMode::shared, format)) return AudioError{kAudioUnsupportedFormat, {}};
    s_->exclusive = false;
    s_->period_frames = std::max<uint32_t>(period_frames, 1);
    // Two periods, so one can be filled while the other plays: a period of 128 frames gives a
    // buffer of 256.
    s_->buffer_frames = 2 * s_->period_frames;
    set_up(format);
    return AudioDone{};
  }
  AudioResult<uint32_t> get_buffer_size() override {
    std::lock_guard<std::mutex> lock(s_->state->lock);
    if (s_->initialized) return s_->buffer_frames;
    // After a "not aligned" refusal the size is answered though the stream isn't initialised: the
    // caller reads here which size to ask for on its next try.
    if (s_->aligned_hint) return s_->aligned_hint;
    return AudioError{kAudioFail, "the stream is not initialised"};
  }
  AudioResult<int64_t> get_stream_latency() override {
    std::lock_guard<std::mutex> lock(s_->state->lock);
    if (!s_->initialized) return AudioError{kAudioFail, {}};
    // One period, in units of 100 ns: 480 frames at 48000 Hz give 100000, or 10 ms.
    return int64_t(uint64_t(s_->period_frames) * 10'000'000 / std::max<uint32_t>(s_->format.samples_per_sec, 1));
  }
  AudioResult<uint32_t> get_current_padding() override {
    std::lock_guard<std::mutex> lock(s_->state->lock);
    if (s_->gone()) return invalidated();
    return s_->padding;
  }
  AudioStatus set_event_handle(std::shared_ptr<AudioEvent> event) override {
    std::lock_guard<std::mutex> lock(s_->state->lock);
    if (!s_->initialized) return AudioError{kAudioFail, {}};
    // The ticker reads this afresh each period, so an event set on a running stream is used from
    // the next tick.
    s_->event = std::move(event);
    return AudioDone{};
  }
  AudioResult<std::shared_ptr<AudioRenderClient>> get_render_client() override {
    std::lock_guard<std::mutex> lock(s_->state->lock);
    if (!s_->initialized) return AudioError{kAudioFail, {}};
    return std::shared_ptr<AudioRenderClient>(std::make_shared<SimRenderClient>(s_));
  }
  AudioResult<std::shared_ptr<AudioClock>> get_clock() override {
    std::lock_guard<std::mutex> lock(s_->state->lock);
    if (!s_->initialized || !s_->device->spec.has_clock) return AudioError{kAudioNoInterface, {}};
    return std::shared_ptr<AudioClock>(std::make_shared<SimClock>(s_));
  }
  AudioResult<std::shared_ptr<AudioCaptureClient>> get_capture_client() override {
    std::lock_guard<std::mutex> lock(s_->state->lock);
    if (!s_->initialized || !s_->loopback) return AudioError{kAudioNoInterface, {}};
    return std::shared_ptr<AudioCaptureClient>(std::make_shared<SimCaptureClient>(s_));
  }
  AudioStatus start() override {
    uint64_t period_us = 0;
    {
      std::lock_guard<std::mutex> lock(s_->state->lock);
      if (s_->gone()) return invalidated();
      if (!s_->initialized || s_->started) return AudioError{kAudioFail, {}};
      // A capture has no ticker and signals no event: its packets come from shared releases on the
      // same device and from feed_loopback, and the reader asks for them.
      if (s_->loopback) {
        if (s_->device->spec.loopback_start_error) return AudioError{*s_->device->spec.loopback_start_error, {}};
        s_->started = true;
        // A new queue at each start, so packets left from an earlier capture don't show up in this
        // one.
        s_->captured = std::make_shared<SimLoopbackQueue>();
        s_->device->loopbacks.push_back(s_->captured);
        return AudioDone{};
      }
      s_->started = true;
      s_->played_due_ns = 0;  // the clock moves again from the new ticker's first period
      ++s_->device->running;
      // At least 1 us, since a period of 0 would have the ticker spin. 480 frames at 48000 Hz give
      // 10000 us.
      period_us = std::max<uint64_t>(
          uint64_t(s_->period_frames) * 1'000'000 / std::max<uint32_t>(s_->format.samples_per_sec, 1), 1);
    }
    // The thread holds its own reference to the stream, so the stream can't go away under it.
    s_->ticker = std::thread([s = s_, period_us] {
      set_current_thread_name("sim-device");
      s->tick_loop(period_us);
    });
    return AudioDone{};
  }
  AudioStatus stop() override {
    {
      std::lock_guard<std::mutex> lock(s_->state->lock);
      // Stopping a stream that isn't running succeeds, which lets the destructor call this without
      // asking.
      if (!s_->started) return AudioResult<AudioDone>(AudioDone{});
      s_->started = false;
      if (s_->loopback) {
        // Removes this capture's queue and, in passing, those whose streams are gone.
        std::erase_if(s_->device->loopbacks, [&](const auto& w) { return w.expired() || w.lock() == s_->captured; });
        return AudioDone{};
      }
      --s_->device->running;
    }
    // Runs after the state lock is released, as stop_ticker requires.
    s_->stop_ticker();
    return AudioDone{};
  }

 private:
  // The caller holds the state lock. Shared mode takes the mix format alone and converts nothing;
  // exclusive mode takes what the spec lists.
  bool accepts(ShareMode mode, const WaveFormatEx& format) const {
    const auto& spec = s_->device->spec;
    if (mode == ShareMode::shared) return same_format(format, spec.mix_format);
    return std::any_of(spec.exclusive_formats.begin(), spec.exclusive_formats.end(),
                       [&](const WaveFormatEx& f) { return same_format(f, format); });
  }
  // Plays out the spec's planned results, one per call; nothing returned means go on. They belong
  // to the device, so its clients share them: with "not aligned" and then success planned, the
  // first initialize is refused and leaves the size hint, and the next goes on even if it comes
  // from a new client. A planned success uses up a turn, and an empty list refuses nothing.
  std::optional<AudioError> refuse_initialize() {
    if (s_->gone()) return invalidated();
    if (s_->initialized) return AudioError{kAudioFail, "already initialised"};
    auto& results = s_->device->spec.initialize_results;
    if (results.empty()) return std::nullopt;
    const uint32_t code = results.front();
    results.erase(results.begin());
    if (code == kAudioBufferSizeNotAligned) s_->aligned_hint = s_->device->spec.aligned_frames;
    if (audio_succeeded(code)) return std::nullopt;
    return AudioError{code, {}};
  }
  // The last step of both ways to initialise, once nothing can refuse any more. A client is
  // initialised once for its life; another format needs a new client. 960 frames of 8 bytes make
  // 7680 bytes of zeros.
  void set_up(const WaveFormatEx& format) {
    s_->format = format;
    s_->initialized = true;
    s_->staging.assign(size_t(s_->buffer_frames) * format.block_align, 0);
  }

  std::shared_ptr<SimStream> s_;
};

// Holds the device itself, not its id, so the id and name can still be read after the device is
// removed, while activate() then fails.
class SimEndpoint final : public AudioEndpoint {
 public:
  SimEndpoint(std::shared_ptr<SimState> state, std::shared_ptr<SimDevice> device)
      : state_(std::move(state)), device_(std::move(device)) {}
  AudioResult<std::u16string> get_id() override {
    std::lock_guard<std::mutex> lock(state_->lock);
    return utf8_to_utf16(device_->spec.id);
  }
  AudioResult<std::string> friendly_name() override {
    std::lock_guard<std::mutex> lock(state_->lock);
    if (!device_->spec.name) return AudioError{kAudioNotFound, {}};
    return *device_->spec.name;
  }
  AudioResult<std::unique_ptr<AudioClient>> activate() override {
    {
      std::lock_guard<std::mutex> lock(state_->lock);
      // Only removal is checked here: an invalidated device still gives a client, and that
      // client's calls report the error.
      if (!device_->present) return invalidated();
      if (device_->spec.activate_error) return AudioError{*device_->spec.activate_error, {}};
    }
    return std::unique_ptr<AudioClient>(std::make_unique<SimClient>(state_, device_));
  }

 private:
  std::shared_ptr<SimState> state_;
  std::shared_ptr<SimDevice> device_;
};

// A snapshot of the list at the time of asking, so indexes stay put while devices come and go. A
// device removed since is still handed out and fails when activated.
class SimCollection final : public EndpointCollection {
 public:
  SimCollection(std::shared_ptr<SimState> state, std::vector<std::shared_ptr<SimDevice>> devices)
      : state_(std::move(state)), devices_(std::move(devices)) {}
  AudioResult<uint32_t> count() override { return uint32_t(devices_.size()); }
  AudioResult<std::shared_ptr<AudioEndpoint>> item(uint32_t index) override {
    if (index >= devices_.size()) return AudioError{kAudioNotFound, {}};
    return std::shared_ptr<AudioEndpoint>(std::make_shared<SimEndpoint>(state_, devices_[index]));
  }

 private:
  std::shared_ptr<SimState> state_;
  std::vector<std::shared_ptr<SimDevice>> devices_;
};

class SimEnumerator final : public DeviceEnumerator {
 public:
  explicit SimEnumerator(std::shared_ptr<SimState> state) : state_(std::move(state)) {}
  AudioResult<std::unique_ptr<EndpointCollection>> enum_active_render_endpoints() override {
    std::lock_guard<std::mutex> lock(state_->lock);
    if (state_->enumeration_error) return AudioError{kAudioFail, {}};
    return std::unique_ptr<EndpointCollection>(std::make_unique<SimCollection>(state_, state_->devices));
  }
  AudioResult<std::shared_ptr<AudioEndpoint>> default_render_endpoint() override {
    std::lock_guard<std::mutex> lock(state_->lock);
    if (state_->default_error || !state_->default_id) return AudioError{kAudioNotFound, {}};
    auto d = state_->find(*state_->default_id);
    if (!d) return AudioError{kAudioNotFound, {}};
    return std::shared_ptr<AudioEndpoint>(std::make_shared<SimEndpoint>(state_, d));
  }
  AudioResult<std::shared_ptr<AudioEndpoint>> get_device(const std::u16string& id) override {
    std::lock_guard<std::mutex> lock(state_->lock);
    auto d = state_->find(utf16_to_utf8(id));
    if (!d) return AudioError{kAudioNotFound, {}};
    return std::shared_ptr<AudioEndpoint>(std::make_shared<SimEndpoint>(state_, d));
  }

 private:
  std::shared_ptr<SimState> state_;
};

// Bytes a sample takes for an ASIO type code; codes not listed count as 4. 128 frames of type 17
// need 384 bytes.
uint32_t sim_sample_bytes(int32_t type) {
  switch (type) {
    case 0: case 16: case 8: return 2;
    case 1: case 17: case 9: return 3;
    case 5: case 20: return 8;
    default: return 4;
  }
}

}  // namespace

// What a simulated driver's objects and the test side share. Data is guarded by lock; the host's
// callbacks are called with only callback_lock held, so they may call back into the driver.
// callback_lock is taken before lock, never the other way round.
struct SimAsioDevice::Impl {
  mutable std::mutex lock;
  SimAsioDriverSpec spec;
  int live = 0;
  // Buffers of the last createBuffers: per routed channel, two halves.
  int32_t frames = 0;
  // Runs parallel to storage: entry i is the output channel whose two halves are storage[i].
  std::vector<int32_t> channels;
  // Being non-empty is what marks the buffers as created, for start, create_buffers and
  // buffer_frames.
  std::vector<std::array<std::vector<uint8_t>, 2>> storage;
  // A copy, so the host's own structure need not outlive create_buffers. Empty again after
  // dispose_buffers, and then nothing is called.
  AsioCallbacks callbacks;
  bool playing = false;
  bool stalled = false;
  int64_t position = 0;
  std::vector<double> rate_calls;
  int panels = 0;
  int ready_calls = 0;
  // Guards the callback calls themselves, so a stop waits for one in flight.
  std::mutex callback_lock;
  std::thread ticker;
  std::condition_variable wake;
  bool quit = false;

  // Makes one buffer switch on the calling thread, for the ticker and for switch_buffers. A
  // callback must not ask for another switch itself, since callback_lock isn't recursive.
  void call_switch(int32_t index, std::optional<int64_t> at) {
    std::lock_guard<std::mutex> calling(callback_lock);
    AsioCallbacks cb;
    bool time_info = false;
    int32_t position_result = kAseOk;
    int64_t pos = 0;
    double rate = 0.0;
    {
      std::lock_guard<std::mutex> l(lock);
      rate = spec.rate;
      cb = callbacks;
      time_info = spec.time_info;
      position_result = spec.position_result;
      // Moved on before the callback, so a host that asks for the sample position inside it gets
      // the same number. Without a given position each switch adds a buffer: with 512 frames, the
      // first after a start reports 512.
      position = at ? *at : position + frames;
      pos = position;
    }
    // The call with time info is used only when the spec offers it and the host gave a function
    // for it; otherwise the plain one.
    if (time_info && cb.buffer_switch_time_info) {
      AsioTime t;
      // ASIO carries 64-bit counts as a high and a low half: 4294967808 becomes 1 and 512.
      t.time_info.sample_position = {uint32_t(uint64_t(pos) >> 32), uint32_t(uint64_t(pos))};
      // When the spec makes positions fail, the flag is left off, which tells the host not to use
      // the number.
      t.time_info.flags = position_result == kAseOk ? kSamplePositionValidFlag : 0;
      t.time_info.sample_rate = rate;
      cb.buffer_switch_time_info(&t, index, 0);
    } else if (cb.buffer_switch) {
      cb.buffer_switch(index, 0);
    }
  }

  void tick_loop() {
    auto next = std::chrono::steady_clock::now();
    int32_t index = 0;
    for (;;) {
      int64_t period_us = 1000;
      bool stalled_now = false;
      {
        std::unique_lock<std::mutex> l(lock);
        // Worked out anew each round, so a changed rate holds from the next period: 512 frames at
        // 48000 Hz give 10666 us. The floors keep a rate of 0 from dividing by zero and a tiny
        // buffer from making the thread spin.
        period_us = std::max<int64_t>(int64_t(double(frames) * 1e6 / std::max(spec.rate, 1.0)), 100);
        next += std::chrono::microseconds(period_us);
        // Sleeps on the data lock itself, which the wait lets go, because quit is guarded by it.
        if (wake.wait_until(l, next, [&] { return quit; })) return;
        stalled_now = stalled;
      }
      // Deadlines pass by during a stall, so no burst of switches follows it, and the index isn't
      // flipped, so the halves go on in turn.
      if (stalled_now) continue;
      call_switch(index, std::nullopt);
      index ^= 1;
    }
  }

  static constexpr uint32_t kSamplePositionValidFlag = 2;
};

namespace {

// A host's handle on a simulated driver. Its state lives in the device, so the test side still
// sees it when this object is gone, and several objects for one device share it.
class SimAsioDriver final : public AsioDriver {
 public:
  explicit SimAsioDriver(std::shared_ptr<SimAsioDevice> device) : device_(std::move(device)), d_(*device_->impl_) {
    std::lock_guard<std::mutex> l(d_.lock);
    ++d_.live;
  }
  ~SimAsioDriver() override {
    (void)stop();
    std::lock_guard<std::mutex> l(d_.lock);
    --d_.live;
  }
  int32_t init(void*) override { return spec().init_result; }
  void get_driver_name(char name[64]) override {
    const auto n = spec().name;
    std::memcpy(name, n.data(), std::min<size_t>(n.size(), 64));
  }
  int32_t get_driver_version() override { return 1; }
  void get_error_message(char message[128]) override {
    const auto m = spec().error_message;
    std::memcpy(message, m.data(), std::min<size_t>(m.size(), 128));
  }
  int32_t start() override {
    std::lock_guard<std::mutex> l(d_.lock);
    // The planned result comes first, so a test can make a start fail whatever state the driver is
    // in.
    if (d_.spec.start_result != kAseOk) return d_.spec.start_result;
    if (d_.storage.empty() || d_.playing) return -997;
    d_.playing = true;
    // Cleared for the new ticker, as the last stop left it set and the thread would end at once.
    d_.quit = false;
    d_.position = 0;
    // Without a callback thread nothing switches by itself, and the test makes each switch with
    // switch_buffers.
    if (d_.spec.callback_thread) d_.ticker = std::thread([&d = d_] {
      set_current_thread_name("sim-asio");
      d.tick_loop();
    });
    return kAseOk;
  }
  // The thread is taken out under the lock but joined without it, since the ticker and a callback
  // in progress need the lock to finish. So it must not be called from a callback on the ticker's
  // thread, which would wait for itself.
  int32_t stop() override {
    std::thread t;
    {
      std::lock_guard<std::mutex> l(d_.lock);
      if (!d_.playing) return kAseOk;
      d_.playing = false;
      d_.quit = true;
      t = std::move(d_.ticker);
    }
    d_.wake.notify_all();
    if (t.joinable()) t.join();
    return kAseOk;
  }
  int32_t get_channels(int32_t* inputs, int32_t* outputs) override {
    const auto s = spec();
    if (s.channels_result != kAseOk) return s.channels_result;
    *inputs = s.inputs;
    *outputs = int32_t(s.outputs.size());
    return kAseOk;
  }
  int32_t get_latencies(int32_t* input, int32_t* output) override {
    const auto s = spec();
    *input = s.input_latency;
    *output = s.output_latency;
    return s.latency_result;
  }
  int32_t get_buffer_size(int32_t* min, int32_t* max, int32_t* preferred, int32_t* granularity) override {
    const auto s = spec();
    if (s.buffer_result != kAseOk) return s.buffer_result;
    *min = s.min_buffer, *max = s.max_buffer, *preferred = s.preferred_buffer, *granularity = s.granularity;
    return kAseOk;
  }
  int32_t can_sample_rate(double rate) override {
    const auto s = spec();
    // Rates are compared exactly, so a rate must be listed with the very value the host will ask
    // for.
    return std::find(s.accepted_rates.begin(), s.accepted_rates.end(), rate) != s.accepted_rates.end()
               ? kAseOk
               : kAseNotPresent;
  }
  int32_t get_sample_rate(double* rate) override {
    const auto s = spec();
    if (s.rate_result == kAseOk) *rate = s.rate;
    return s.rate_result;
  }
  int32_t set_sample_rate(double rate) override {
    std::lock_guard<std::mutex> l(d_.lock);
    // Noted before anything can refuse, so set_rate_calls() shows the attempts that failed as
    // well.
    d_.rate_calls.push_back(rate);
    if (d_.spec.set_rate_result != kAseOk) return d_.spec.set_rate_result;
    if (std::find(d_.spec.accepted_rates.begin(), d_.spec.accepted_rates.end(), rate) == d_.spec.accepted_rates.end())
      return -998;
    d_.spec.rate = rate;
    // Once a rate is set it can be read, even if the spec had get_sample_rate fail until then.
    d_.spec.rate_result = kAseOk;
    return kAseOk;
  }
  int32_t get_clock_sources(AsioClockSource* clocks, int32_t* count) override {
    if (*count < 1) return -998;
    clocks[0] = AsioClockSource{};
    clocks[0].is_current = 1;
    std::memcpy(clocks[0].name, "Internal", 8);
    *count = 1;
    return kAseOk;
  }
  int32_t set_clock_source(int32_t reference) override { return reference == 0 ? kAseOk : -998; }
  // The position is that of the last switch, not carried on with time as SimClock does, while the
  // time stamp is the moment of this call.
  int32_t get_sample_position(AsioSamples* position, AsioSamples* time_stamp) override {
    std::lock_guard<std::mutex> l(d_.lock);
    if (d_.spec.position_result != kAseOk) return d_.spec.position_result;
    *position = {uint32_t(uint64_t(d_.position) >> 32), uint32_t(uint64_t(d_.position))};
    const uint64_t ns = uint64_t(perf_counter());
    *time_stamp = {uint32_t(ns >> 32), uint32_t(ns)};
    return kAseOk;
  }
  int32_t get_channel_info(AsioChannelInfo* info) override {
    const auto s = spec();
    if (info->is_input || info->channel < 0 || size_t(info->channel) >= s.outputs.size()) return kAseNotPresent;
    const auto& c = s.outputs[size_t(info->channel)];
    // Two codes count as success here; the info is filled for either, and the host gets back the
    // very one the spec gave.
    if (c.info_result != kAseOk && c.info_result != kAseSuccess) return c.info_result;
    info->type = c.type;
    std::memcpy(info->name, c.name.data(), std::min<size_t>(c.name.size(), sizeof info->name));
    return c.info_result;
  }
  int32_t create_buffers(AsioBufferInfo* infos, int32_t count, int32_t frames, const AsioCallbacks* callbacks) override {
    std::lock_guard<std::mutex> l(d_.lock);
    if (d_.spec.create_buffers_result != kAseOk) return d_.spec.create_buffers_result;
    // Buffers must be disposed of before new ones are made, as the host may still hold pointers to
    // the old.
    if (!d_.storage.empty() || d_.playing) return -997;
    if (count <= 0 || frames <= 0 || !callbacks) return -998;
    d_.frames = frames;
    d_.callbacks = *callbacks;
    d_.channels.clear();
    // Given its full size before the loop, so the pointers handed out below stay good until the
    // buffers are disposed of.
    d_.storage.assign(size_t(count), {});
    for (int32_t i = 0; i < count; ++i) {
      const int32_t ch = infos[i].channel_num;
      if (infos[i].is_input || ch < 0 || size_t(ch) >= d_.spec.outputs.size()) {
        // Emptied so that a refused call doesn't pass for created buffers in start() or the next
        // create_buffers.
        d_.storage.clear();
        return -998;
      }
      const size_t bytes = size_t(frames) * sim_sample_bytes(d_.spec.outputs[size_t(ch)].type);
      d_.channels.push_back(ch);
      for (int h = 0; h < 2; ++h) {
        // Not zero, so a half the host never filled can be told from one it filled with silence.
        d_.storage[size_t(i)][size_t(h)].assign(bytes, 0xEE);  // the driver's own leftovers
        infos[i].buffers[h] = d_.spec.gives_no_buffer ? nullptr : d_.storage[size_t(i)][size_t(h)].data();
      }
    }
    return kAseOk;
  }
  int32_t dispose_buffers() override {
    std::lock_guard<std::mutex> l(d_.lock);
    // Refused while playing, since the host may be writing to the buffers from a callback.
    if (d_.playing) return -997;
    d_.storage.clear();
    d_.channels.clear();
    d_.frames = 0;
    d_.callbacks = {};
    return kAseOk;
  }
  int32_t control_panel() override {
    std::lock_guard<std::mutex> l(d_.lock);
    ++d_.panels;
    return kAseOk;
  }
  int32_t future(int32_t, void*) override { return -998; }
  int32_t output_ready() override {
    std::lock_guard<std::mutex> l(d_.lock);
    // Counted only when the spec accepts the call, so a host probing for support on a driver
    // without it leaves the count at 0.
    if (d_.spec.output_ready_result == kAseOk) ++d_.ready_calls;
    return d_.spec.output_ready_result;
  }

 private:
  // A copy made under the lock, so callers can read several fields that belong together. It must
  // not be called with the lock held.
  SimAsioDriverSpec spec() const {
    std::lock_guard<std::mutex> l(d_.lock);
    return d_.spec;
  }
  // Declared before d_, which refers into the device it keeps alive: members are initialised in
  // this order.
  std::shared_ptr<SimAsioDevice> device_;
  SimAsioDevice::Impl& d_;
};

// Counted per thread and not per SimAudio, so several back ends on one thread share the count.
thread_local int thread_inits = 0;

// Changes ASCII letters only, which is enough to compare class ids without regard to case.
std::string upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 32);
  return s;
}

}  // namespace

SimEndpointSpec SimAudio::stereo_float_endpoint(std::string id, std::string name) {
  SimEndpointSpec spec;
  spec.id = std::move(id);
  spec.name = std::move(name);
  spec.exclusive_formats = {make_wave_format(48000, 2, 32, 32, true), make_wave_format(44100, 2, 32, 32, true)};
  return spec;
}

// Starts with two endpoints, the first of them the default. The tap folder comes from the
// environment, so a program run as a process of its own can be told where to write.
SimAudio::SimAudio() : state_(std::make_shared<SimState>()) {
  if (const char* folder = std::getenv(kSimTapDirVariable)) state_->tap_writer.set_folder(folder);
  add_endpoint(stereo_float_endpoint("speakers", "Speakers"));
  add_endpoint(stereo_float_endpoint("headphones", "Headphones"));
  state_->default_id = "speakers";
}

SimAudio::~SimAudio() = default;

uint32_t SimAudio::initialize_thread() {
  {
    std::lock_guard<std::mutex> lock(state_->lock);
    if (state_->thread_init_error) return 0x80010106;  // the thread lives in another apartment
  }
  // The first call on a thread gives kAudioOk and further ones kAudioFalse. Both count and are
  // undone by one uninitialize_thread each; the error above isn't counted.
  return thread_inits++ == 0 ? kAudioOk : kAudioFalse;
}

void SimAudio::uninitialize_thread() {
  if (thread_inits > 0) --thread_inits;
}

AudioResult<std::unique_ptr<DeviceEnumerator>> SimAudio::create_device_enumerator() {
  {
    std::lock_guard<std::mutex> lock(state_->lock);
    if (state_->enumerator_error) return AudioError{kAudioFail, {}};
  }
  return std::unique_ptr<DeviceEnumerator>(std::make_unique<SimEnumerator>(state_));
}

AudioResult<std::unique_ptr<AsioDriver>> SimAudio::create_asio_driver(const std::string& clsid) {
  std::lock_guard<std::mutex> lock(state_->lock);
  for (const auto& e : state_->asio)
    if (upper(e.clsid) == upper(clsid)) return std::unique_ptr<AsioDriver>(std::make_unique<SimAsioDriver>(e.device));
  return AudioError{0x80040154, "Class not registered"};
}

void SimAudio::add_endpoint(SimEndpointSpec spec) {
  std::lock_guard<std::mutex> lock(state_->lock);
  auto d = std::make_shared<SimDevice>();
  d->spec = std::move(spec);
  state_->devices.push_back(std::move(d));
}

// Marked first, then taken off the list: streams that hold the device see the mark, while new
// lookups no longer find it. The default id is left as it is.
void SimAudio::remove_endpoint(const std::string& id) {
  std::lock_guard<std::mutex> lock(state_->lock);
  for (auto& d : state_->devices)
    if (d->spec.id == id) d->present = false;
  std::erase_if(state_->devices, [&](const auto& d) { return d->spec.id == id; });
}

// Unlike a removal, the device stays listed and its events keep coming, while calls on its streams
// fail.
void SimAudio::invalidate(const std::string& id) {
  std::lock_guard<std::mutex> lock(state_->lock);
  if (auto d = state_->find(id)) d->invalidated = true;
}

void SimAudio::clear_endpoints() {
  std::lock_guard<std::mutex> lock(state_->lock);
  for (auto& d : state_->devices) d->present = false;
  state_->devices.clear();
}

// The change runs under the state lock, so it must not call back into this object. A stream
// already initialised keeps its format and sizes; values read at each call, such as the loopback
// latency, take effect at once.
void SimAudio::update_endpoint(const std::string& id, const std::function<void(SimEndpointSpec&)>& change) {
  std::lock_guard<std::mutex> lock(state_->lock);
  if (auto d = state_->find(id)) change(d->spec);
}

void SimAudio::set_default(std::optional<std::string> id) {
  std::lock_guard<std::mutex> lock(state_->lock);
  state_->default_id = std::move(id);
}

void SimAudio::set_default_error(bool fails) {
  std::lock_guard<std::mutex> lock(state_->lock);
  state_->default_error = fails;
}

void SimAudio::set_enumerator_error(bool fails) {
  std::lock_guard<std::mutex> lock(state_->lock);
  state_->enumerator_error = fails;
}

void SimAudio::set_enumeration_error(bool fails) {
  std::lock_guard<std::mutex> lock(state_->lock);
  state_->enumeration_error = fails;
}

void SimAudio::set_thread_init_error(bool fails) {
  std::lock_guard<std::mutex> lock(state_->lock);
  state_->thread_init_error = fails;
}

void SimAudio::stall(const std::string& id, bool stalled) {
  std::lock_guard<std::mutex> lock(state_->lock);
  if (auto d = state_->find(id)) d->stalled = stalled;
}

// Shifts add up: 100 and then -40 leave the clock 60 frames ahead.
void SimAudio::shift_clock(const std::string& id, int64_t frames) {
  std::lock_guard<std::mutex> lock(state_->lock);
  if (auto d = state_->find(id)) d->clock_shift += frames;
}

void SimAudio::keep_taps(bool keep) { state_->keep_taps.store(keep); }

void SimAudio::set_tap_folder(std::string folder) { state_->tap_writer.set_folder(std::move(folder)); }

// Returns a copy, empty for an unknown id. A removed device is no longer found, so its tap must be
// read before the removal.
SimTap SimAudio::tap(const std::string& id) const {
  std::lock_guard<std::mutex> lock(state_->lock);
  if (auto d = state_->find(id)) return d->tap;
  return {};
}

// Drops the bytes but keeps the format, and so makes room under the memory limit again. The tap
// folder's file isn't touched.
void SimAudio::clear_tap(const std::string& id) {
  std::lock_guard<std::mutex> lock(state_->lock);
  if (auto d = state_->find(id)) d->tap.bytes.clear();
}

int SimAudio::running_streams(const std::string& id) const {
  std::lock_guard<std::mutex> lock(state_->lock);
  auto d = state_->find(id);
  return d ? d->running : 0;
}

// Reaches only captures running now, each with its own copy. No bytes with a frame count gives a
// packet without data, and the stamp goes from microseconds to 100 ns units, so 1000 becomes
// 10000.
void SimAudio::feed_loopback(const std::string& id, std::vector<uint8_t> bytes, uint32_t frames, uint32_t flags,
                             uint64_t qpc_us) {
  std::lock_guard<std::mutex> lock(state_->lock);
  auto d = state_->find(id);
  if (!d) return;
  for (auto& weak : d->loopbacks)
    if (auto q = weak.lock()) q->push_back({bytes, frames, flags, qpc_us * 10});
}

void SimAudio::add_asio_driver(const std::string& clsid, SimAsioDriverSpec spec) {
  std::lock_guard<std::mutex> lock(state_->lock);
  state_->asio.push_back({clsid, std::make_shared<SimAsioDevice>(std::move(spec))});
}

std::shared_ptr<SimAsioDevice> SimAudio::asio_device(const std::string& clsid) const {
  std::lock_guard<std::mutex> lock(state_->lock);
  for (const auto& e : state_->asio)
    if (upper(e.clsid) == upper(clsid)) return e.device;
  return nullptr;
}

// ---- The simulated ASIO driver's test side ----

SimAsioDevice::SimAsioDevice(SimAsioDriverSpec spec) : impl_(std::make_unique<Impl>()) {
  impl_->spec = std::move(spec);
}

// Defined here, where Impl is a complete type, as unique_ptr needs in order to delete it.
SimAsioDevice::~SimAsioDevice() = default;

SimAsioDriverSpec SimAsioDevice::spec() const {
  std::lock_guard<std::mutex> l(impl_->lock);
  return impl_->spec;
}

// The change runs under the device's lock, so it must not call the device's other methods.
void SimAsioDevice::update(const std::function<void(SimAsioDriverSpec&)>& change) {
  std::lock_guard<std::mutex> l(impl_->lock);
  change(impl_->spec);
}

bool SimAsioDevice::playing() const {
  std::lock_guard<std::mutex> l(impl_->lock);
  return impl_->playing;
}

int32_t SimAsioDevice::buffer_frames() const {
  std::lock_guard<std::mutex> l(impl_->lock);
  return impl_->storage.empty() ? 0 : impl_->frames;
}

std::vector<int32_t> SimAsioDevice::buffer_channels() const {
  std::lock_guard<std::mutex> l(impl_->lock);
  return impl_->channels;
}

std::vector<double> SimAsioDevice::set_rate_calls() const {
  std::lock_guard<std::mutex> l(impl_->lock);
  return impl_->rate_calls;
}

int SimAsioDevice::control_panels() const {
  std::lock_guard<std::mutex> l(impl_->lock);
  return impl_->panels;
}

int SimAsioDevice::output_ready_calls() const {
  std::lock_guard<std::mutex> l(impl_->lock);
  return impl_->ready_calls;
}

int SimAsioDevice::live_objects() const {
  std::lock_guard<std::mutex> l(impl_->lock);
  return impl_->live;
}

// Runs the host's callback on the caller's thread and returns when it is done, whether or not the
// driver is playing. A given position is reported as it is, and later switches count on from it.
void SimAsioDevice::switch_buffers(int32_t index, std::optional<int64_t> position) {
  impl_->call_switch(index, position);
}

// A copy of one half of a routed channel, or nothing if the channel has no buffer. Only the lowest
// bit of the index counts, so a running count of switches can be passed: 5 reads half 1.
std::vector<uint8_t> SimAsioDevice::half(int32_t channel, int32_t index) const {
  std::lock_guard<std::mutex> l(impl_->lock);
  for (size_t i = 0; i < impl_->channels.size(); ++i)
    if (impl_->channels[i] == channel) return impl_->storage[i][size_t(index & 1)];
  return {};
}

int32_t SimAsioDevice::message(int32_t selector, int32_t value) {
  AsioCallbacks cb;
  {
    std::lock_guard<std::mutex> l(impl_->lock);
    // Copied so the call below runs without the lock, and the host may call the driver while it
    // handles the message.
    cb = impl_->callbacks;
  }
  return cb.asio_message ? cb.asio_message(selector, value, nullptr, nullptr) : 0;
}

void SimAsioDevice::rate_changed(double rate) {
  AsioCallbacks cb;
  {
    std::lock_guard<std::mutex> l(impl_->lock);
    cb = impl_->callbacks;
    // Stored before the host is told, so a host that asks for the rate inside its callback gets
    // the new one. The ticker's period follows it too.
    impl_->spec.rate = rate;
  }
  if (cb.sample_rate_did_change) cb.sample_rate_did_change(rate);
}

void SimAsioDevice::stall(bool stalled) {
  std::lock_guard<std::mutex> l(impl_->lock);
  impl_->stalled = stalled;
}

}  // namespace vt::os
