// A stop signal: a boolean that starts false, is raised once and never
// lowered, with a version counter and a wake-all notification.
//
//   auto [stop_tx, stop_rx] = session::stop_signal();
//   stop_tx.raise();                                   // from any thread
//   if (stop_rx.is_raised()) ...;                      // a shared-lock read
//   auto r = co_await async::select(rng, async::on(stop_rx), ...);   // the stop
//
// As a select source the receiver is ready once the value is true, or once
// every sender is gone (nobody could stop it any longer, so the waiter ends
// as it would on a stop); it stays ready from then on. The receiver is
// copyable; each copy observes the same signal.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "pelm-base/src/async/waker.hpp"

namespace pelm_agent::session {

namespace detail {
struct StopState : std::enable_shared_from_this<StopState> {
  mutable std::shared_mutex value_mu;
  bool raised = false;
  std::uint64_t version = 0;

  // The wait list and the sender count, under their own mutex.
  std::mutex wait_mu;
  std::size_t senders = 0;
  pelm_base::async::detail::WaitList waiters;
};
}  // namespace detail

// Why a stop wait ended.
enum class StopCause : std::uint8_t { Raised, SenderGone };

class StopReceiver {
 public:
  explicit StopReceiver(std::shared_ptr<detail::StopState> st) : st_(std::move(st)) {}

  // The current value, read under the shared lock without waiting.
  bool is_raised() const {
    std::shared_lock lock(st_->value_mu);
    return st_->raised;
  }
  // True once the value is true or no sender is left.
  bool is_ended() const {
    if (is_raised()) return true;
    std::lock_guard lock(st_->wait_mu);
    return st_->senders == 0;
  }

  struct Source {
    using Output = StopCause;
    detail::StopState* st;
    std::optional<StopCause> try_take() {
      {
        std::shared_lock lock(st->value_mu);
        if (st->raised) return StopCause::Raised;
      }
      std::lock_guard lock(st->wait_mu);
      if (st->senders == 0) return StopCause::SenderGone;
      return std::nullopt;
    }
    pelm_base::async::detail::Subscription subscribe(
        const std::shared_ptr<pelm_base::async::detail::Waker>& w,
        const pelm_base::async::Executor&) {
      return pelm_base::async::detail::Subscription(st->shared_from_this(), &st->wait_mu,
                                                    &st->waiters, w);
    }
  };
  Source source() { return Source{st_.get()}; }

 private:
  std::shared_ptr<detail::StopState> st_;
};

class StopSender {
 public:
  // A sender of no signal (raise() does nothing).
  StopSender() = default;
  explicit StopSender(std::shared_ptr<detail::StopState> st) : st_(std::move(st)) {
    std::lock_guard lock(st_->wait_mu);
    ++st_->senders;
  }
  StopSender(StopSender&& o) noexcept : st_(std::move(o.st_)) {}
  StopSender& operator=(StopSender&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  StopSender(const StopSender&) = delete;
  StopSender& operator=(const StopSender&) = delete;
  ~StopSender() { release(); }

  // Sets the value to true (once; later calls change nothing) and wakes
  // every waiter.
  void raise() {
    if (!st_) return;
    {
      std::unique_lock lock(st_->value_mu);
      if (st_->raised) return;
      st_->raised = true;
      ++st_->version;
    }
    std::lock_guard lock(st_->wait_mu);
    st_->waiters.wake_all();
  }
  bool is_raised() const {
    if (!st_) return false;
    std::shared_lock lock(st_->value_mu);
    return st_->raised;
  }
  StopReceiver subscribe() const { return StopReceiver(st_); }

 private:
  void release() {
    if (!st_) return;
    {
      std::lock_guard lock(st_->wait_mu);
      if (--st_->senders == 0) st_->waiters.wake_all();
    }
    st_.reset();
  }
  std::shared_ptr<detail::StopState> st_;
};

inline std::pair<StopSender, StopReceiver> stop_signal() {
  auto st = std::make_shared<detail::StopState>();
  StopSender tx(st);
  StopReceiver rx(st);
  return {std::move(tx), std::move(rx)};
}

}  // namespace pelm_agent::session
