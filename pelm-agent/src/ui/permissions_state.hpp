// The permissions window's visibility bookkeeping, shared by the controller
// and the window updates posted to the UI thread. A show carries the
// generation it was made in and is applied only while that generation is
// still current, so a hide that follows it always wins.
#pragma once

#include <cstdint>
#include <mutex>

namespace pelm_agent::ui::permissions_state {

struct ConsoleSessionState {
  std::mutex mu;
  std::uint64_t generation = 0;
  bool session_confirmed = false;
  bool visible = false;
  bool show_pending = false;
  bool show_interrupted = false;
  bool show_refused = false;
};

}  // namespace pelm_agent::ui::permissions_state
