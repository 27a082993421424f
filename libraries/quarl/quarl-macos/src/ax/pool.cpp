#include "libraries/quarl/quarl-macos/src/ax/pool.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace quarl_macos::ax {

void parallel_for(std::size_t count, const std::function<void(std::size_t)>& body) {
  if (count == 0) return;
  if (count == 1) {
    body(0);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, 1),
                    [&](const tbb::blocked_range<std::size_t>& range) {
                      for (std::size_t i = range.begin(); i != range.end(); ++i) body(i);
                    });
}

}  // namespace quarl_macos::ax
