// A limit on a line that outside parties can make the service log at will
// (one per refused local connection): at most so many of them per interval,
// the rest counted and reported in one summary line, so that a flood cannot
// rotate the log away.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace pelm_service::logging {

class RepeatLimit {
 public:
  using Clock = std::chrono::steady_clock;

  RepeatLimit(std::size_t per_interval, Clock::duration interval)
      : per_interval_(per_interval), interval_(interval) {}

  struct Decision {
    // Whether this occurrence is logged.
    bool log = false;
    // Occurrences held back in the interval that ended before this one and
    // not yet taken by take_ended: a summary line with this count goes
    // first when it is not 0.
    std::uint64_t held_back = 0;
    // This occurrence is the first held back in its interval: its summary
    // is due when the interval ends, at `interval_end`.
    bool first_held_back = false;
    Clock::time_point interval_end{};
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
      d.first_held_back = held_back_ == 0;
      d.interval_end = start_ + interval_;
      ++held_back_;
    }
    return d;
  }

  // The occurrences held back in an interval that has ended by `now` (0
  // while it runs, or when there were none): each is reported once, by
  // this or by the next admit.
  std::uint64_t take_ended(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (!started_ || now - start_ < interval_) return 0;
    return std::exchange(held_back_, 0);
  }

  Clock::duration interval() {
    std::lock_guard lock(mutex_);
    return interval_;
  }

  // A new limit, starting afresh (tests shorten the interval).
  void reconfigure(std::size_t per_interval, Clock::duration interval) {
    std::lock_guard lock(mutex_);
    per_interval_ = per_interval;
    interval_ = interval;
    started_ = false;
    logged_ = 0;
    held_back_ = 0;
  }

  // When the summary of what the running interval held back is due (its
  // end); none when nothing is held back.
  std::optional<Clock::time_point> summary_due() {
    std::lock_guard lock(mutex_);
    if (held_back_ == 0) return std::nullopt;
    return start_ + interval_;
  }

  // Every occurrence held back so far, the running interval's included (at
  // the end of what is limited, so that nothing goes unreported).
  std::uint64_t take_all() {
    std::lock_guard lock(mutex_);
    return std::exchange(held_back_, 0);
  }

 private:
  std::mutex mutex_;
  std::size_t per_interval_;
  Clock::duration interval_;
  bool started_ = false;
  Clock::time_point start_{};
  std::size_t logged_ = 0;
  std::uint64_t held_back_ = 0;
};

}  // namespace pelm_service::logging
