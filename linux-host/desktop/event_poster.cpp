#include "linux-host/desktop/event_poster.hpp"

#include <cstdlib>

namespace linux_host::input {

int wheel_steps(std::int32_t amount, int per_step) {
  const std::int64_t magnitude = std::llabs(static_cast<std::int64_t>(amount));
  std::int64_t steps = (magnitude + per_step / 2) / per_step;
  if (steps < 1) steps = 1;
  if (steps > 10) steps = 10;
  return static_cast<int>(steps);
}

}  // namespace linux_host::input
