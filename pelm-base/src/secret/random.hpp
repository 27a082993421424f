// Bytes from the system's cryptographically secure random source.
#pragma once

#include <cstddef>
#include <span>

namespace pelm_base::secret {

// Fills `out` from getrandom(2), retrying interrupted and partial calls. The
// source cannot fail on a supported kernel; if it does, the process aborts
// rather than hand out predictable bytes.
void fill_random(std::span<std::byte> out) noexcept;

}  // namespace pelm_base::secret
