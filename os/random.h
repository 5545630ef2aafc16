// Cryptographically secure random bytes from the kernel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vt::os {

// Fills `out`; blocks only until the kernel pool is initialised. Never fails
// on a supported kernel: a failure is a broken invariant and ends the process.
void secure_random_bytes(std::span<uint8_t> out);

}  // namespace vt::os
