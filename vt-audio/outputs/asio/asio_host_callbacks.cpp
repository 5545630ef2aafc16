/*
 * Renders one block of the mix whenever the driver asks for a buffer half, and answers the
 * driver's messages. Each callback raises the in-flight count before it reads the session slot,
 * while clearing the slot stores null first and then waits for the count, so a session can be
 * freed once clearing returns. Both buffer-switch entry points reduce the driver's position to a
 * flag and a 64-bit sample count, then share one routine that mixes into the session's float buses
 * and converts them channel by channel. Counters, levels and requests leave through atomics.
 */
#include "vt-audio/outputs/asio/asio_host_callbacks.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "vt-audio/outputs/asio/asio_list.h"

namespace vt::audio {

namespace {

// Plain pointer on purpose: the callbacks must never lock. The host session
// clears it only after the driver stopped and no callback is in flight.
std::atomic<AsioSession*> g_active_session{nullptr};
// Callbacks between their read of the slot and their return; the slot is
// emptied only once this is back to zero, so no late callback touches a
// session that is being freed.
std::atomic<int> g_in_flight{0};

// The count goes up before session() reads the slot. With sequentially consistent order, either
// the clearing thread sees the count or the callback sees null; a weaker order would let both
// miss.
struct InFlight {
  InFlight() { g_in_flight.fetch_add(1, std::memory_order_seq_cst); }
  ~InFlight() { g_in_flight.fetch_sub(1, std::memory_order_seq_cst); }
  AsioSession* session() const { return g_active_session.load(std::memory_order_seq_cst); }
};

void store_le(uint8_t* out, uint64_t bits, int bytes) {
  // Keeps only the low bytes: -128 is 0xFFFFFF80 and in three bytes becomes 80 FF FF.
  for (int i = 0; i < bytes; ++i) out[i] = uint8_t(bits >> (8 * i));
}

// 64-bit product, half away from zero, clamped to the 32-bit range; NaN gives 0.
int32_t round_scaled(float x, double scale) {
  const double v = std::round(double(x) * scale);
  if (std::isnan(v)) return 0;
  // Converting an out-of-range double to an integer is undefined, so the clamp must precede the
  // cast.
  return int32_t(std::clamp(v, -2147483648.0, 2147483647.0));
}

void raise_max(std::atomic<uint64_t>& slot, uint64_t value) {
  uint64_t seen = slot.load(std::memory_order_relaxed);
  // A failed exchange reloads `seen`, so the loop also ends when another thread has stored
  // something as large.
  while (value > seen && !slot.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

void raise_level(std::atomic<uint32_t>& slot, float peak) {
  uint32_t bits;
  // Non-negative floats order like their bit patterns (0.5 is 0x3F000000, 1.0 is 0x3F800000), so
  // an integer compare is enough. A negative peak would set the top bit and beat every real level;
  // the caller passes only zero or absolute values.
  std::memcpy(&bits, &peak, 4);
  uint32_t seen = slot.load(std::memory_order_relaxed);
  while (bits > seen && !slot.compare_exchange_weak(seen, bits, std::memory_order_relaxed)) {
  }
}

[[noreturn]] void broken_invariant(const char* what) {
  std::fprintf(stderr, "ASIO buffer switch: %s\n", what);
  std::abort();
}

}  // namespace

uint32_t asio_sample_bytes(int32_t type) {
  switch (type) {
    case 0: case 8: case 16: return 2;
    case 1: case 9: case 17: return 3;
    case 5: case 20: return 8;
    default: return 4;
  }
}

void write_asio_sample(uint8_t* out, int32_t type, float value) {
  // NaN passes the clamp unchanged (every comparison with it is false).
  const float x = value < -1.0f ? -1.0f : value > 1.0f ? 1.0f : value;
  switch (type) {
    case 16: {
      // Full scale is symmetric: 1.0 gives 32767 and -1.0 gives -32767; 0.5 gives 16383.5, rounded
      // to 16384.
      const float v = std::round(x * 32767.0f);
      const int32_t s = std::isnan(v) ? 0 : int32_t(std::clamp(v, -32768.0f, 32767.0f));
      store_le(out, uint32_t(s), 2);
      break;
    }
    case 17: store_le(out, uint32_t(round_scaled(x, 8388607.0)), 3); break;
    case 18: store_le(out, uint32_t(round_scaled(x, 2147483647.0)), 4); break;
    case 19: {
      uint32_t bits;
      std::memcpy(&bits, &x, 4);
      store_le(out, bits, 4);
      break;
    }
    case 20: {
      const double d = x;
      uint64_t bits;
      std::memcpy(&bits, &d, 8);
      store_le(out, bits, 8);
      break;
    }
    // This type and the next three use a smaller scale but still fill four bytes, sign included:
    // -1.0 here is -32767, stored as 01 80 FF FF.
    case 24: store_le(out, uint32_t(round_scaled(x, 32767.0)), 4); break;
    case 25: store_le(out, uint32_t(round_scaled(x, 131071.0)), 4); break;
    case 26: store_le(out, uint32_t(round_scaled(x, 524287.0)), 4); break;
    case 27: store_le(out, uint32_t(round_scaled(x, 8388607.0)), 4); break;
    default: break;
  }
}

void asio_buffer_switch(AsioSession& s, int32_t buffer_index, bool position_valid, int64_t position) {
  // An overlapping call is dropped before it is counted. The acquire pairs with the release at the
  // end, so the plain session fields left by the previous block are visible here.
  if (s.busy.exchange(true, std::memory_order_acquire)) return;
  const int64_t now = now_us();
  StreamCounters& counters = *s.counters;
  AsioShared& shared = *s.shared;

  const int64_t previous = shared.last_callback_us.exchange(now, std::memory_order_relaxed);
  // With 480 frames at 48000 Hz the period is 10000 us, so a gap above 22000 us counts as late.
  if (previous > 0 && now - previous > 2 * s.period_us + 2000)
    counters.late_wakeups.fetch_add(1, std::memory_order_relaxed);
  counters.callbacks.fetch_add(1, std::memory_order_relaxed);

  const int64_t b = int64_t(s.frames);
  if (position_valid) {
    const int64_t last = std::exchange(s.last_position, position);
    // One block per call is normal and half a block more is tolerated. With 480 frames, a step of
    // 960 counts as 480 lost frames, or 10000 us at 48000 Hz. A negative `last` means no valid
    // position has been seen yet.
    if (last >= 0 && position - last > b + b / 2) {
      counters.dropouts.fetch_add(1, std::memory_order_relaxed);
      counters.dropout_us.fetch_add(uint64_t((position - last - b) * 1'000'000 / std::max<uint32_t>(s.rate, 1)),
                                    std::memory_order_relaxed);
    }
  }

  const size_t n = size_t(2) * s.frames;
  // Must hold before anything is written: the spans below cover n floats and the levels are
  // indexed by plan.
  if (s.master.size() < n || s.cue.size() < n || shared.levels.size() < s.plans.size())
    broken_invariant("buses or levels shorter than the plan");
  s.mixer->output_time_us = uint64_t(now + s.output_latency_us.load(std::memory_order_relaxed));
  render_mix(*s.mixer, std::span<float>(s.master.data(), n), std::span<float>(s.cue.data(), n), s.rate);

  const int half = buffer_index & 1;
  for (size_t k = 0; k < s.plans.size(); ++k) {
    const AsioChannelPlan& p = s.plans[k];
    if (!asio_sample_type_supported(p.sample_type)) continue;
    auto* out = static_cast<uint8_t*>(p.halves[half]);
    float peak = 0.0f;
    for (size_t f = 0; f < s.frames; ++f) {
      // A channel may carry both buses, so the sum can reach beyond full scale; it is clamped here
      // so that the peak measures what is written.
      float x = (p.master_side ? s.master[2 * f + *p.master_side] : 0.0f) + (p.cue_side ? s.cue[2 * f + *p.cue_side] : 0.0f);
      x = x < -1.0f ? -1.0f : x > 1.0f ? 1.0f : x;
      write_asio_sample(out + f * p.bytes, p.sample_type, x);
      if (std::fabs(x) > peak) peak = std::fabs(x);  // NaN compares false and is passed over
    }
    raise_level(shared.levels[k], peak);
  }

  // Comes after the channel loop, when this half is completely written.
  if (s.use_output_ready) (void)s.driver->output_ready();
  // A clock that stepped back would otherwise wrap to a huge unsigned time.
  const uint64_t elapsed = uint64_t(std::max<int64_t>(now_us() - now, 0));
  counters.render_us_total.fetch_add(elapsed, std::memory_order_relaxed);
  raise_max(counters.max_render_us, elapsed);
  counters.frames.fetch_add(s.frames, std::memory_order_relaxed);
  s.busy.store(false, std::memory_order_release);
}

AsioSession* active_asio_session() { return g_active_session.load(std::memory_order_seq_cst); }

void set_active_asio_session(AsioSession* session) {
  // Storing null before waiting keeps new callbacks from picking up the session. Clearing from
  // inside a callback would wait forever on its own count.
  g_active_session.store(session, std::memory_order_seq_cst);
  if (session) return;
  while (g_in_flight.load(std::memory_order_seq_cst) > 0) std::this_thread::yield();
}

void on_asio_buffer_switch(int32_t buffer_index, int32_t) {
  const InFlight guard;
  AsioSession* s = guard.session();
  if (!s) return;
  os::AsioSamples position, stamp;
  const int32_t r = s->driver->get_sample_position(&position, &stamp);
  const bool valid = r == os::kAseOk || r == os::kAseSuccess;
  asio_buffer_switch(*s, buffer_index, valid, int64_t((uint64_t(position.hi) << 32) | position.lo));
}

os::AsioTime* on_asio_buffer_switch_time_info(os::AsioTime* time, int32_t buffer_index, int32_t) {
  const InFlight guard;
  AsioSession* s = guard.session();
  if (!s) return time;
  // A null time or an unset flag still renders the block; only the dropout check is skipped.
  const bool valid = time && (time->time_info.flags & kAsioSamplePositionValid) != 0;
  const int64_t position =
      valid ? int64_t((uint64_t(time->time_info.sample_position.hi) << 32) | time->time_info.sample_position.lo) : 0;
  asio_buffer_switch(*s, buffer_index, valid, position);
  return time;
}

void on_asio_sample_rate_changed(double) {
  const InFlight guard;
  // The new rate is not applied here; the request is only flagged for another thread.
  if (AsioSession* s = guard.session()) s->shared->reset_requested.store(true, std::memory_order_relaxed);
}

int32_t on_asio_message(int32_t selector, int32_t value, void*, double*) {
  const InFlight guard;
  AsioSession* s = guard.session();
  switch (selector) {
    case kAsioSelectorSupported:
      return value == 2 || value == 3 || value == 5 || value == 6 || value == 7 || value == 8 || value == 15 ? 1 : 0;
    case kAsioEngineVersion: return 2;
    case kAsioResetRequest:
      // Without a session the request is still acknowledged, but nothing is recorded.
      if (s) s->shared->reset_requested.store(true, std::memory_order_relaxed);
      return 1;
    case kAsioResyncRequest: return 1;
    case kAsioLatenciesChanged:
      if (s) s->shared->latency_changed.store(true, std::memory_order_relaxed);
      return 1;
    case kAsioSupportsTimeInfo: return 1;
    case kAsioOverload:
      if (s) s->shared->overloads.fetch_add(1, std::memory_order_relaxed);
      return 1;
    default: return 0;
  }
}

}  // namespace vt::audio
