/*
 * Renders one stretch of audio straight into the device's buffer and keeps the timing counters.
 * Each call borrows device memory, estimates when its first frame will be heard, lets the mixer
 * fill both stereo buses, then routes and converts them frame by frame. The buffer is handed back
 * before the counters move, so `frames` covers only audio the device accepted.
 */
#include "vt-audio/outputs/period_render.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vt::audio {

namespace {

void store_le(uint8_t* out, uint32_t bits, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = uint8_t(bits >> (8 * i));
}

// A failed exchange reloads `seen`, so the loop ends once the value is stored or a larger one is
// already there.
void raise_max(std::atomic<uint64_t>& slot, uint64_t value) {
  uint64_t seen = slot.load(std::memory_order_relaxed);
  while (value > seen && !slot.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

}  // namespace

void write_device_sample(uint8_t* out, SampleKind kind, float value) {
  // NaN passes the clamp unchanged (every comparison with it is false).
  const float x = value < -1.0f ? -1.0f : value > 1.0f ? 1.0f : value;
  switch (kind) {
    case SampleKind::float32: {
      uint32_t bits;
      std::memcpy(&bits, &x, 4);
      store_le(out, bits, 4);
      break;
    }
    case SampleKind::int16: {
      const float v = x * 32767.0f;
      const int32_t s = std::isnan(v) ? 0 : int32_t(std::clamp(v, -32768.0f, 32767.0f));
      store_le(out, uint32_t(s), 2);
      break;
    }
    case SampleKind::int24_packed: {
      const float v = x * 8388607.0f;
      const int32_t s = std::isnan(v) ? 0 : int32_t(v);
      store_le(out, uint32_t(s), 3);
      break;
    }
    case SampleKind::int32: {
      // Computed in double because a float can't hold 2147483647; it would round up to 2147483648
      // and overflow the integer.
      const double v = double(x) * 2147483647.0;
      const int32_t s = std::isnan(v) ? 0 : int32_t(std::clamp(v, -2147483648.0, 2147483647.0));
      store_le(out, uint32_t(s), 4);
      break;
    }
    case SampleKind::unsupported: break;
  }
}

os::AudioStatus render_wasapi_period(PeriodContext& c, uint32_t frames, uint32_t rate, uint32_t padding) {
  auto buffer = c.render_client->get_buffer(frames);
  if (!buffer) return buffer.error();
  const int64_t t0 = now_us();
  const uint64_t measured = c.counters->device_delay_us.load(std::memory_order_relaxed);
  // Until a delay has been measured, it is the queued audio plus one period: 480 frames at 48000
  // Hz with a 10000 us period give 20000 us.
  const uint64_t delay = measured > 0 ? measured : uint64_t(padding) * 1'000'000 / std::max<uint32_t>(rate, 1) + c.period_us;
  c.mixer->output_time_us = uint64_t(t0) + delay;
  const size_t n = size_t(frames) * 2;
  render_mix(*c.mixer, std::span<float>(c.master.data(), n), std::span<float>(c.cue.data(), n), rate);

  const size_t channels = c.format.channels;
  const size_t sample_bytes = c.format.bits / 8;
  uint8_t* out = buffer.value();
  for (size_t i = 0; i < frames; ++i) {
    // Cleared for each frame because routes add to it. Buses sharing a channel are summed, as are
    // left and right on a mono device, and the sum is clamped on writing.
    std::fill(c.frame.begin(), c.frame.end(), 0.0f);
    if (c.master_route) {
      c.frame[(*c.master_route)[0]] += c.master[2 * i];
      c.frame[(*c.master_route)[1]] += c.master[2 * i + 1];
    }
    if (c.cue_route) {
      c.frame[(*c.cue_route)[0]] += c.cue[2 * i];
      c.frame[(*c.cue_route)[1]] += c.cue[2 * i + 1];
    }
    for (size_t j = 0; j < channels; ++j, out += sample_bytes) write_device_sample(out, c.format.kind, c.frame[j]);
  }

  if (auto released = c.render_client->release_buffer(frames, 0); !released) return released;
  const int64_t t1 = now_us();
  const uint64_t took = uint64_t(std::max<int64_t>(t1 - t0, 0));
  c.counters->render_us_total.fetch_add(took, std::memory_order_relaxed);
  raise_max(c.counters->max_render_us, took);
  c.counters->frames.fetch_add(frames, std::memory_order_relaxed);
  return os::AudioDone{};
}

}  // namespace vt::audio
