/*
 * Passes memory hints to the kernel and to glibc's malloc, ignoring a refusal from either.
 */
#include "os/memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

namespace vt::os {

void advise_huge_pages(void* block, size_t bytes) {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  const auto start = reinterpret_cast<uintptr_t>(block);
  // Start rounds up, end rounds down: a block from 3 to 9 MiB is advised from 4 to 8; from 3 to 5,
  // nothing.
  const uintptr_t first = (start + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = (start + bytes) & ~(kHuge - 1);
  // A hint: a refusal leaves the block as it was.
  if (end > first) (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#else
  (void)block;
  (void)bytes;
#endif
}

void cap_allocator_arenas(int arenas) {
  if (std::getenv("MALLOC_ARENA_MAX")) return;
  (void)::mallopt(M_ARENA_MAX, arenas);
}

}  // namespace vt::os
