// Marks a loop-heavy function to be built twice, for plain x86-64 and for
// AVX2, the loader picking the one the processor runs. The clones do the
// same float operations in the same order (no fused multiply-add: the build
// keeps contraction off), so they give the same results. Not under
// ThreadSanitizer: its runtime is not ready when the loader picks a clone.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define VT_WIDE_VECTORS __attribute__((target_clones("avx2", "default")))
#else
#define VT_WIDE_VECTORS
#endif

// For hand-written AVX2 paths (target attributes, no loader clones, so they
// also run under ThreadSanitizer): whether the processor has AVX2, asked
// once at start-up so that an audio thread never meets a static's guard.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VT_AVX2_PATHS 1
namespace vt {
inline const bool kHasAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
}  // namespace vt
#endif
