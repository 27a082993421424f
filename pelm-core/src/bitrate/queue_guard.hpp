// Frames held back while the operator's side reports that the video queues
// on its way.
//
// A message handed to the video data channel cannot be taken back, and the
// channel's transport queues what the link cannot carry yet without showing
// it in the channel's buffered amount. Once that queue holds more than the
// link carries soon, every further frame only arrives later, and what the
// operator sees falls ever further behind the screen. The receive
// statistics' second delay measure (delay_b / 1000, in ms) is that queue's
// delay as the operator's side sees it. When a report that saw video arrive
// puts the queue above kStaleQueueMs, captured frames are skipped rather
// than encoded for as long as the queue needs to drain back to that bound
// (nothing is added meanwhile), so that the next frame shows the screen as
// it is then (its changes are carried into that frame). The caller asks for
// a frame when the hold ends, so that the screen's latest state goes out
// even when it no longer changes. A report older than the feedback timeout
// holds nothing, and one frame goes out at least every kHeldFrameIntervalMs
// all the same: a peer whose delay measure means something else slows the
// picture down but never stops it.
#pragma once

#include <cstdint>
#include <mutex>

#include "pelm-base/src/invariant/mutex.hpp"
#include "pelm-core/src/arc/arc.hpp"

namespace pelm_core::bitrate {

class QueueGuard {
 public:
  static constexpr double kStaleQueueMs = 250.0;
  static constexpr std::uint64_t kHeldFrameIntervalMs = 1000;

  explicit QueueGuard(std::uint32_t feedback_timeout_ms) : timeout_ms_(feedback_timeout_ms) {}

  // A receive report of version 1 at now_ms. True when it ends a hold in
  // which frames were skipped.
  bool on_report(std::uint64_t now_ms, const arc::VideoReceiveStats& stats);
  // Before encoding a captured frame: false when it is to be skipped.
  bool admit(std::uint64_t now_ms);
  // When the current hold ends (0: none).
  std::uint64_t hold_until() const;
  // Whether frames were skipped in the current hold, and how many so far.
  bool holding() const;
  std::uint64_t skipped() const;

 private:
  const std::uint32_t timeout_ms_;
  mutable pelm_base::Mutex mutex_;
  std::uint64_t hold_until_ms_ PELM_GUARDED_BY(mutex_) = 0;
  std::uint64_t admitted_ms_ = 0;  // the last frame let through
  bool holding_ = false;           // a frame was skipped since the hold began
  std::uint64_t skipped_ = 0;
};

}  // namespace pelm_core::bitrate
