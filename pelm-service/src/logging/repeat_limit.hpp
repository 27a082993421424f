// A limit on a line that outside parties can make the service log at will
// (one per refused local connection): at most so many of them per interval,
// the rest counted and reported in one summary line, so that a flood cannot
// rotate the log away.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace pelm_service::logging {

class RepeatLimit {
 public:
  using Clock = std::chrono::steady_clock;

  RepeatLimit(std::size_t per_interval, Clock::duration interval)
      : per_interval_(per_interval), interval_(interval) {}

  struct Decision {
    // Whether this occurrence is logged.
    bool log = false;
    // Occurrences held back in the interval that ended before this one: a
    // summary line with this count goes first when it is not 0.
    std::uint64_t held_back = 0;
  };

  // One occurrence at `now`.
  Decision admit(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    Decision d;
    if (!started_ || now - start_ >= interval_) {
      d.held_back = held_back_;
      started_ = true;
      start_ = now;
      logged_ = 0;
      held_back_ = 0;
    }
    if (logged_ < per_interval_) {
      ++logged_;
      d.log = true;
    } else {
      ++held_back_;
    }
    return d;
  }

 private:
  std::mutex mutex_;
  const std::size_t per_interval_;
  const Clock::duration interval_;
  bool started_ = false;
  Clock::time_point start_{};
  std::size_t logged_ = 0;
  std::uint64_t held_back_ = 0;
};

}  // namespace pelm_service::logging
