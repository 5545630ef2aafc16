/*
 * Fills a span from getrandom, looping because one call may return fewer bytes than asked.
 */
#include "os/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace vt::os {

void secure_random_bytes(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      // Interrupted by a signal before any byte arrived: ask again.
      if (errno == EINTR) continue;
      std::fputs("secure random source unavailable\n", stderr);
      std::abort();
    }
    done += size_t(n);
  }
}

}  // namespace vt::os
