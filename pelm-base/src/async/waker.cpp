#include "pelm-base/src/async/waker.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <type_traits>

namespace pelm_base::async::detail {

namespace asio = boost::asio;
using boost::system::error_code;

struct Waker::Pending {
  virtual ~Pending() = default;
  // Resumes the waiter through its own executor (never inline).
  virtual void complete(error_code ec) = 0;
};

// The waiter is resumed as a continuation of what woke it: woken from a
// thread of its runtime, it goes to that thread's own queue and runs there
// once the current step ends, rather than being handed to another thread
// with a wake-up (a task that answers a message another task read then runs
// on the same thread, without a thread switch per hand-over). Woken from
// any other thread, it is queued and a runtime thread is woken, as a post.

namespace {

// Tasks run on strands, and a waiter's executor is the type-erased form of
// its task's strand. Deferring through the type-erased form costs a heap
// copy of the strand for every property asio applies on the way; deferring
// to the strand itself goes to the same queue without them.
template <class Handler>
struct PendingImpl final : Waker::Pending {
  explicit PendingImpl(Handler&& h) : handler(std::move(h)) {}
  void complete(error_code ec) override {
    auto ex = asio::get_associated_executor(handler);
    auto resume = [h = std::move(handler), ec]() mutable { std::move(h)(ec); };
    if constexpr (std::is_same_v<decltype(ex), Executor>) {
      // A strand over the type-erased executor (a task spawned from another
      // task). A top-level task's strand, over the io_context's own
      // executor, still goes the type-erased way.
      if (auto* strand = ex.template target<asio::strand<Executor>>()) {
        asio::defer(*strand, std::move(resume));
        return;
      }
    }
    asio::defer(ex, std::move(resume));
  }
  Handler handler;
};

}  // namespace

std::shared_ptr<Waker> Waker::create() { return std::shared_ptr<Waker>(new Waker()); }

Waker::~Waker() = default;

template <class Handler>
void Waker::arm(Handler&& handler, std::optional<Clock::time_point> deadline) {
  using H = std::decay_t<Handler>;
  pelm_base::MutexLock lock(mu_);
  if (notified_) {
    notified_ = false;
    lock.unlock();
    PendingImpl<H>(std::move(handler)).complete({});
    return;
  }
  const std::uint64_t round = ++round_;
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) {
    slot.assign([weak = weak_from_this(), round](asio::cancellation_type_t) {
      if (auto self = weak.lock()) self->cancel_pending(round);
    });
  }
  if (deadline) {
    auto timer = std::make_shared<asio::steady_timer>(asio::get_associated_executor(handler));
    timer->expires_at(*deadline);
    timer->async_wait([weak = weak_from_this(), round](error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->expire(round);
    });
    timer_ = std::move(timer);
  }
  pending_ = std::make_unique<PendingImpl<H>>(std::move(handler));
}

void Waker::cancel_pending(std::uint64_t round) {
  std::unique_ptr<Pending> p;
  {
    pelm_base::MutexLock lock(mu_);
    if (round_ == round) p = std::move(pending_);
  }
  if (p) p->complete(asio::error::operation_aborted);
}

void Waker::expire(std::uint64_t round) {
  std::unique_ptr<Pending> p;
  {
    pelm_base::MutexLock lock(mu_);
    if (round_ == round) p = std::move(pending_);
  }
  if (p) p->complete(asio::error::timed_out);
}

void Waker::wake() {
  std::unique_ptr<Pending> p;
  {
    pelm_base::MutexLock lock(mu_);
    if (pending_) {
      p = std::move(pending_);
    } else {
      notified_ = true;
      cv_.notify_all();
    }
  }
  if (p) p->complete({});
}

// The initiation lambdas capture a raw pointer (kept alive by `self`): GCC 12
// destroys a lambda temporary with non-trivial captures twice when it stands
// in a co_await expression.
Task<void> Waker::wait() {
  auto self = shared_from_this();
  co_await asio::async_initiate<const asio::use_awaitable_t<Executor>&, void(error_code)>(
      [w = self.get()](auto handler) { w->arm(std::move(handler), std::nullopt); },
      asio::use_awaitable_t<Executor>{});
}

Task<void> Waker::wait_uncancellable() {
  auto self = shared_from_this();
  auto token =
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable_t<Executor>{});
  co_await asio::async_initiate<decltype(token), void(error_code)>(
      [w = self.get()](auto handler) { w->arm(std::move(handler), std::nullopt); }, token);
}

Task<bool> Waker::wait_until(Clock::time_point deadline) {
  auto self = shared_from_this();
  constexpr auto token = asio::as_tuple(asio::use_awaitable_t<Executor>{});
  auto [ec] = co_await asio::async_initiate<decltype(token), void(error_code)>(
      [w = self.get(), deadline](auto handler) { w->arm(std::move(handler), deadline); }, token);
  std::shared_ptr<void> timer;
  {
    pelm_base::MutexLock lock(mu_);
    timer = std::move(timer_);
  }
  timer.reset();  // cancels a timer that has not fired, on the waiter's own executor
  if (ec == asio::error::timed_out) co_return false;
  if (ec) throw boost::system::system_error(ec);
  co_return true;
}

void Waker::blocking_wait() {
  pelm_base::MutexLock lock(mu_);
  lock.wait(cv_, [&]() PELM_REQUIRES(mu_) { return notified_; });
  notified_ = false;
}

bool Waker::blocking_wait_until(Clock::time_point deadline) {
  pelm_base::MutexLock lock(mu_);
  if (!lock.wait_until(cv_, deadline, [&]() PELM_REQUIRES(mu_) { return notified_; })) {
    return false;
  }
  notified_ = false;
  return true;
}

}  // namespace pelm_base::async::detail
