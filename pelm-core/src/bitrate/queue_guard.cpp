#include "pelm-core/src/bitrate/queue_guard.hpp"

#include <algorithm>
#include <cmath>

namespace pelm_core::bitrate {

bool QueueGuard::on_report(std::uint64_t now_ms, const arc::VideoReceiveStats& stats) {
  // A report in which nothing arrived says nothing of the queue: a large
  // frame may still be on its way.
  if (stats.received_count == 0) return false;
  const double queue_ms = static_cast<double>(stats.delay_b) / 1000.0;
  pelm_base::MutexLock lock(mutex_);
  if (std::isfinite(queue_ms) && queue_ms >= kStaleQueueMs) {
    // Drained back to the bound by then, when nothing is added; never for
    // longer than a report is trusted.
    const double drain = std::min(queue_ms - kStaleQueueMs, static_cast<double>(timeout_ms_));
    hold_until_ms_ = now_ms + static_cast<std::uint64_t>(drain);
    return false;
  }
  hold_until_ms_ = 0;
  if (!holding_) return false;
  holding_ = false;
  return true;
}

bool QueueGuard::admit(std::uint64_t now_ms) {
  pelm_base::MutexLock lock(mutex_);
  const std::uint64_t since = now_ms > admitted_ms_ ? now_ms - admitted_ms_ : 0;
  if (now_ms >= hold_until_ms_) {
    hold_until_ms_ = 0;
    holding_ = false;
  } else if (admitted_ms_ != 0 && since < kHeldFrameIntervalMs) {
    holding_ = true;
    ++skipped_;
    return false;
  }
  admitted_ms_ = now_ms;
  return true;
}

std::uint64_t QueueGuard::hold_until() const {
  pelm_base::MutexLock lock(mutex_);
  return hold_until_ms_;
}

bool QueueGuard::holding() const {
  pelm_base::MutexLock lock(mutex_);
  return holding_;
}

std::uint64_t QueueGuard::skipped() const {
  pelm_base::MutexLock lock(mutex_);
  return skipped_;
}

}  // namespace pelm_core::bitrate
