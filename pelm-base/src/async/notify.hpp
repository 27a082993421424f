// Notify: wakes tasks without carrying data.
//
//   async::Notify changed;                 // copies share one notification
//   changed.notify_waiters();              // wakes everyone waiting now
//   co_await changed.notified();
//
//   auto ticket = changed.ticket();        // "take a ticket, then look":
//   if (!ready()) co_await ticket.wait();  // a change in between is not missed
//
// notify_one() stores one permit (several calls still store one) and wakes
// the waiters; the first to look takes it, so it is never lost, even when a
// waiter is cancelled or loses a select. notify_waiters() stores nothing: it
// wakes every ticket taken before it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "pelm-base/src/async/waker.hpp"

namespace pelm_base::async {

class Notify {
  struct State {
    std::mutex mu;
    bool permit = false;
    std::uint64_t generation = 0;  // bumped by notify_waiters
    detail::WaitList waiters;
  };

 public:
  Notify() : st_(std::make_shared<State>()) {}

  void notify_one() {
    std::lock_guard lock(st_->mu);
    st_->permit = true;
    st_->waiters.wake_all();
  }
  void notify_waiters() {
    std::lock_guard lock(st_->mu);
    ++st_->generation;
    st_->waiters.wake_all();
  }

  // Fires once: on a notify_waiters() after the ticket was taken, or by
  // taking the stored permit.
  class Ticket {
   public:
    bool try_take() {
      std::lock_guard lock(st_->mu);
      if (fired_) return false;
      if (st_->generation != generation_ || st_->permit) {
        if (st_->generation == generation_) st_->permit = false;
        fired_ = true;
        return true;
      }
      return false;
    }
    Task<void> wait() { co_await detail::next(source()); }
    void blocking_wait() { detail::next_blocking(source()); }

    struct Source {
      using Output = bool;  // always true
      Ticket* t;
      std::optional<bool> try_take() {
        if (t->try_take()) return true;
        return std::nullopt;
      }
      detail::Subscription subscribe(const std::shared_ptr<detail::Waker>& w, const Executor&) {
        return detail::Subscription(t->st_, &t->st_->mu, &t->st_->waiters, w);
      }
    };
    Source source() { return Source{this}; }

   private:
    friend class Notify;
    explicit Ticket(std::shared_ptr<State> st) : st_(std::move(st)) {
      std::lock_guard lock(st_->mu);
      generation_ = st_->generation;
    }
    std::shared_ptr<State> st_;
    std::uint64_t generation_ = 0;
    bool fired_ = false;
  };

  Ticket ticket() const { return Ticket(st_); }

  // For select: a notification from now on (a ticket taken when the source
  // is made) or the stored permit.
  class NotifiedSource {
   public:
    using Output = bool;  // always true
    explicit NotifiedSource(Ticket t) : ticket_(std::move(t)) {}
    std::optional<bool> try_take() {
      if (ticket_.try_take()) return true;
      return std::nullopt;
    }
    detail::Subscription subscribe(const std::shared_ptr<detail::Waker>& w, const Executor& ex) {
      return ticket_.source().subscribe(w, ex);
    }

   private:
    Ticket ticket_;
  };
  NotifiedSource source() const { return NotifiedSource(ticket()); }
  Task<void> notified() const {
    auto t = ticket();
    co_await t.wait();
  }

 private:
  std::shared_ptr<State> st_;
};

}  // namespace pelm_base::async
