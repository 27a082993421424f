#include "pelm-base/src/secret/random.hpp"

#include <errno.h>
#include <sys/random.h>

#include <cstdio>
#include <cstdlib>

namespace pelm_base::secret {

void fill_random(std::span<std::byte> out) noexcept {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fputs("fatal: the system random source failed\n", stderr);
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace pelm_base::secret
