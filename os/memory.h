// Hints about large blocks of memory the program fills once and keeps, and
// the allocator's shape for the whole process.
#pragma once

#include <cstddef>

namespace vt::os {

// Asks for the block to be backed by huge pages where the system offers
// them on request: a song's store is written once from start to end, and
// faulting it in page by page costs a large share of decoding it. Only the
// whole huge pages inside the block are affected; nothing changes where the
// system has no such pages.
void advise_huge_pages(void* block, size_t bytes);

// The allocator's arenas the process keeps, at most. glibc gives each thread
// that allocates under contention an arena of its own, up to eight per
// processor, and keeps what each arena ever held: a program with hundreds
// of short-lived threads (requests, loads) holds hundreds of megabytes it no
// longer uses. Call it first thing on the main thread; a MALLOC_ARENA_MAX
// set in the environment wins.
inline constexpr int kAllocatorArenas = 4;
void cap_allocator_arenas(int arenas = kAllocatorArenas);

}  // namespace vt::os
