// Hints about large blocks of memory the program fills once and keeps.
#pragma once

#include <cstddef>

namespace vt::os {

// Asks for the block to be backed by huge pages where the system offers
// them on request: a song's store is written once from start to end, and
// faulting it in page by page costs a large share of decoding it. Only the
// whole huge pages inside the block are affected; nothing changes where the
// system has no such pages.
void advise_huge_pages(void* block, size_t bytes);

}  // namespace vt::os
