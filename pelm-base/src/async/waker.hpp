// The one suspension mechanism under every primitive of the toolkit.
//
// A Waker lets one waiter (a coroutine, or a plain thread) sleep until some
// other thread calls wake(). Primitives keep the wakers of their waiters in a
// WaitList guarded by the primitive's own mutex; a waiter subscribes, checks
// the primitive's state, and sleeps only if nothing is ready yet. Because
// every wait is "subscribe, re-check, sleep", and because the item itself is
// only ever taken by the waiter's own try step, a waiter that gives up (it was
// cancelled, or another branch of a select won) never loses an item.
//
// Application code does not use this header directly; it is what `select`
// sources are made of (see select.hpp for the Source concept).
#pragma once

#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "pelm-base/src/async/executor.hpp"
#include "pelm-base/src/invariant/mutex.hpp"

namespace pelm_base::async {

using Clock = std::chrono::steady_clock;

namespace detail {

class Waker : public std::enable_shared_from_this<Waker> {
 public:
  static std::shared_ptr<Waker> create();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  // Wakes the waiter, or, when nobody sleeps right now, makes its next wait
  // return at once. Thread-safe; never runs the waiter inline, so it may be
  // called under a primitive's lock.
  void wake();

  // Sleeps until woken. Cancellable: an asio cancellation of the awaiting
  // task ends the wait with boost::system::system_error(operation_aborted).
  Task<void> wait();
  // As wait(), but not ended by a cancellation of the awaiting task.
  Task<void> wait_uncancellable();
  // As wait(), but gives false when the deadline passes first.
  Task<bool> wait_until(Clock::time_point deadline);

  // The same for a plain thread (never call these from a runtime thread).
  void blocking_wait();
  bool blocking_wait_until(Clock::time_point deadline);

  struct Pending;  // a suspended coroutine's completion, type-erased

 private:
  Waker() = default;
  template <class Handler>
  void arm(Handler&& handler, std::optional<Clock::time_point> deadline);
  void cancel_pending(std::uint64_t round);
  void expire(std::uint64_t round);

  pelm_base::Mutex mu_;
  std::condition_variable cv_;
  bool notified_ PELM_GUARDED_BY(mu_) = false;
  std::uint64_t round_ PELM_GUARDED_BY(mu_) = 0;
  std::unique_ptr<Pending> pending_ PELM_GUARDED_BY(mu_);
  std::shared_ptr<void> timer_ PELM_GUARDED_BY(mu_);  // the deadline timer of wait_until
};

// The wakers of a primitive's waiters. Not synchronised by itself: every call
// happens under the owning primitive's mutex.
class WaitList {
 public:
  using Entry = std::list<std::shared_ptr<Waker>>::iterator;
  Entry add(std::shared_ptr<Waker> waker) { return list_.insert(list_.end(), std::move(waker)); }
  void remove(Entry e) { list_.erase(e); }
  void wake_all() {
    for (auto& w : list_) w->wake();
  }
  void wake_one() {
    if (!list_.empty()) list_.front()->wake();
  }
  bool empty() const { return list_.empty(); }

 private:
  std::list<std::shared_ptr<Waker>> list_;
};

// Keeps a waker in a primitive's WaitList until destroyed. `owner` keeps the
// primitive's state (and so its mutex and list) alive.
class Subscription {
 public:
  Subscription() = default;
  Subscription(std::shared_ptr<void> owner, std::mutex* mu, WaitList* list,
               std::shared_ptr<Waker> waker)
      : owner_(std::move(owner)), mu_(mu), list_(list) {
    std::lock_guard lock(*mu_);
    entry_ = list_->add(std::move(waker));
  }
  Subscription(Subscription&& o) noexcept
      : owner_(std::move(o.owner_)), mu_(o.mu_), list_(o.list_), entry_(o.entry_) {
    o.mu_ = nullptr;
  }
  Subscription& operator=(Subscription&& o) noexcept {
    if (this != &o) {
      reset();
      owner_ = std::move(o.owner_);
      mu_ = o.mu_;
      list_ = o.list_;
      entry_ = o.entry_;
      o.mu_ = nullptr;
    }
    return *this;
  }
  ~Subscription() { reset(); }
  void reset() {
    if (mu_ != nullptr) {
      std::lock_guard lock(*mu_);
      list_->remove(entry_);
      mu_ = nullptr;
    }
    owner_.reset();
  }

 private:
  std::shared_ptr<void> owner_;
  std::mutex* mu_ = nullptr;
  WaitList* list_ = nullptr;
  WaitList::Entry entry_{};
};

}  // namespace detail

// A source of items for `select` and for the primitives' own waits:
//   try_take()  takes the next item if one is ready, without waiting;
//   subscribe() registers a waker that is woken whenever try_take might
//               succeed; the registration ends with the returned object.
// Sources are cheap views over a primitive and must not outlive it.
template <class S>
concept Source = requires(S& s, const std::shared_ptr<detail::Waker>& w, const Executor& ex) {
  typename S::Output;
  { s.try_take() } -> std::same_as<std::optional<typename S::Output>>;
  s.subscribe(w, ex);
};

namespace detail {

// Waits for the next item of one source.
//
// Never pass a braced aggregate temporary (`next(Src{a, b})`) straight to a
// coroutine: GCC 12 destroys such an argument twice. Name it first, or give
// the type a constructor.
template <Source S>
Task<typename S::Output> next(S source) {
  if (auto v = source.try_take()) co_return std::move(*v);
  auto waker = Waker::create();
  const Executor ex = co_await current_executor;
  auto sub = source.subscribe(waker, ex);
  for (;;) {
    if (auto v = source.try_take()) co_return std::move(*v);
    co_await waker->wait();
  }
}

// The same from a plain thread. Sources whose subscription needs a timer
// (deadlines) are not usable here.
template <Source S>
typename S::Output next_blocking(S source) {
  if (auto v = source.try_take()) return std::move(*v);
  auto waker = Waker::create();
  auto sub = source.subscribe(waker, Executor{});
  for (;;) {
    if (auto v = source.try_take()) return std::move(*v);
    waker->blocking_wait();
  }
}

}  // namespace detail
}  // namespace pelm_base::async
