// Process, reset, seek and the latency queries run on the audio thread: they
// must neither allocate nor free. Counts every global allocation while armed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "timestretch/tests/signals.h"

namespace {
std::atomic<bool> g_armed{false};
std::atomic<int> g_calls{0};

void* counted_alloc(size_t n) {
  if (g_armed.load(std::memory_order_relaxed)) g_calls.fetch_add(1, std::memory_order_relaxed);
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}
void counted_free(void* p) {
  if (p && g_armed.load(std::memory_order_relaxed)) g_calls.fetch_add(1, std::memory_order_relaxed);
  std::free(p);
}
}  // namespace

void* operator new(size_t n) { return counted_alloc(n); }
void* operator new[](size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, size_t) noexcept { counted_free(p); }
void operator delete[](void* p, size_t) noexcept { counted_free(p); }

namespace vt::ts::test {
namespace {

TEST(StretchRealTime, NoCallAfterCreateAllocatesOrFrees) {
  for (int32_t spread : {0, 1}) {
    SCOPED_TRACE(spread);
    Handle s = make(2, 44100, 0, spread);
    std::vector<float> sine = stereo_sine(44100, 440, 44100);
    std::vector<float> zeros(2 * 4096, 0.0f), out(2 * 4096);
    g_calls = 0;
    g_armed = true;
    int32_t pos = 0;
    // Every kind of call: normal, slow, fast, stopped, silent long enough for
    // the pass-through, signal again, then a jump.
    for (double speed : {1.0, 0.5, 2.0, 0.0, 1.25}) {
      for (int i = 0; i < 60; ++i) {
        int32_t n = int32_t(128 * speed);
        if (pos + n > 40000) pos = 0;
        stretch_process(s.get(), sine.data() + 2 * pos, n, out.data(), 128);
        pos += n;
      }
    }
    for (int i = 0; i < 120; ++i) stretch_process(s.get(), zeros.data(), 128, out.data(), 128);
    stretch_process(s.get(), sine.data(), 4096, out.data(), 4096);
    stretch_reset(s.get());
    int32_t lat = stretch_input_latency(s.get()) + stretch_output_latency(s.get());
    stretch_seek(s.get(), sine.data(), 6679, 1.0);
    stretch_process(s.get(), sine.data() + 2 * 6679, lat, out.data(), 512);
    g_armed = false;
    EXPECT_EQ(g_calls.load(), 0);
  }
}

}  // namespace
}  // namespace vt::ts::test
