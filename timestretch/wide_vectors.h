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
