// Whether the desktop has windows of no known place: the chooser's decision,
// put here as the chooser is loaded and read by the accessibility backend.
// A file of its own, so that a program which links the chooser but never
// captures the screen does not link the rest of the screen-capture calls.
#include <atomic>

#include "linux-host/desktop/screen_capture.hpp"

namespace linux_host::screen_capture {
namespace {

// Constant-initialized, so that the chooser's decision put in place as it is
// loaded is never overwritten by this file's own initialization.
std::atomic<UnplacedWindowsDecision> g_unplaced_decision{nullptr};

}  // namespace

void decide_unplaced_windows_by(UnplacedWindowsDecision decision) {
  g_unplaced_decision.store(decision, std::memory_order_release);
}

bool unplaced_windows() {
  const UnplacedWindowsDecision decision = g_unplaced_decision.load(std::memory_order_acquire);
  return decision != nullptr && decision();
}

}  // namespace linux_host::screen_capture
