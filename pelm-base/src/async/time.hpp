// Time on the monotonic clock (steady_clock): sleeps, deadlines, intervals
// and time limits.
//
//   co_await async::sleep(250ms);
//   async::Interval poll(5s, async::Interval::FirstTick::AfterPeriod);
//   auto when = co_await poll.tick();           // missed ticks are skipped
//   auto r = co_await async::timeout(250ms, tx.send(frame));   // Elapsed on time-out
//   async::Deadline limit = async::Deadline::after(5s);        // select source
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "pelm-base/src/async/task.hpp"
#include "pelm-base/src/async/waker.hpp"
#include "pelm-base/src/expected.hpp"

namespace pelm_base::async {

Task<void> sleep(Clock::duration d);
Task<void> sleep_until(Clock::time_point t);

namespace detail {
// Wakes `w` at `at` on `ex` until the returned holder is destroyed (which
// must happen on the waiting task).
std::shared_ptr<void> wake_at(const Executor& ex, Clock::time_point at,
                              const std::shared_ptr<Waker>& w);
}  // namespace detail

// A point in time; as a select source it is ready from then on (and stays
// ready), giving the deadline.
class Deadline {
 public:
  explicit Deadline(Clock::time_point at) : at_(at) {}
  static Deadline after(Clock::duration d) { return Deadline(Clock::now() + d); }
  Clock::time_point at() const { return at_; }
  bool passed() const { return Clock::now() >= at_; }
  Clock::duration remaining() const {
    auto now = Clock::now();
    return now >= at_ ? Clock::duration::zero() : at_ - now;
  }

  struct Source {
    using Output = Clock::time_point;
    Clock::time_point at;
    std::optional<Output> try_take() {
      if (Clock::now() >= at) return at;
      return std::nullopt;
    }
    std::shared_ptr<void> subscribe(const std::shared_ptr<detail::Waker>& w, const Executor& ex) {
      return detail::wake_at(ex, at, w);
    }
  };
  Source source() const { return Source{at_}; }

 private:
  Clock::time_point at_;
};

// Periodic ticks. When the loop falls behind, missed ticks are skipped: one
// late tick comes at once, the next ones stay on the original grid.
class Interval {
 public:
  enum class FirstTick { Now, AfterPeriod };
  explicit Interval(Clock::duration period, FirstTick first = FirstTick::Now);

  Clock::duration period() const { return period_; }
  // When the next tick is due.
  Clock::time_point next_due() const { return next_; }
  // The next tick's scheduled time.
  Task<Clock::time_point> tick();
  std::optional<Clock::time_point> try_tick();
  // Starts the grid anew: the next tick one period from now.
  void reset();

  struct Source {
    using Output = Clock::time_point;
    Interval* iv;
    std::optional<Output> try_take() { return iv->try_tick(); }
    std::shared_ptr<void> subscribe(const std::shared_ptr<detail::Waker>& w, const Executor& ex) {
      return detail::wake_at(ex, iv->next_, w);
    }
  };
  Source source() { return Source{this}; }

 private:
  Clock::duration period_;
  Clock::time_point next_;
};

struct Elapsed {
  std::string_view to_string() const { return "deadline has elapsed"; }
};

namespace detail {
// Waits until `core`'s task has finished, ignoring cancellation of the
// caller (whose throw_if_cancelled must be off).
Task<void> wait_finished(std::shared_ptr<TaskCore> core);
[[noreturn]] void throw_operation_aborted();
}  // namespace detail

// Runs `task` with a time limit: its result, or Elapsed (the task has then
// been stopped at its next suspension point and has ended). The task runs as
// a child task on the caller's executor; if the caller is cancelled, the
// child is stopped and awaited before the cancellation goes on, so the task
// may safely refer to the caller's locals. An exception escaping the task is
// rethrown.
template <class T>
Task<std::expected<T, Elapsed>> timeout_at(Clock::time_point deadline, Task<T> task) {
  using Out = std::expected<T, Elapsed>;
  const Executor ex = co_await current_executor;
  auto h = spawn(ex, std::move(task));
  std::optional<typename JoinHandle<T>::Result> result;
  std::exception_ptr cancelled;
  try {
    auto src = h.source();
    auto waker = detail::Waker::create();
    auto sub = src.subscribe(waker, ex);
    for (;;) {
      if (auto r = src.try_take()) {
        result = std::move(r);
        break;
      }
      const bool woken = co_await waker->wait_until(deadline);
      if (!woken) break;
    }
  } catch (...) {
    cancelled = std::current_exception();
  }
  bool elapsed = false;
  if (!result) {
    h.abort();
    const bool prev = co_await boost::asio::this_coro::throw_if_cancelled();
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    co_await detail::wait_finished(h.core());
    co_await boost::asio::this_coro::throw_if_cancelled(prev);
    if (cancelled) std::rethrow_exception(cancelled);
    result = h.try_join();
    elapsed = true;
  }
  auto& r = *result;
  // Past the deadline the answer is Elapsed, whatever the stopped task made
  // of its cancellation (a read that reports "operation aborted" as an
  // ordinary error would otherwise pass for the task's own result).
  if (elapsed) {
    if (!r && r.error().is_panic()) std::rethrow_exception(r.error().panic_payload());
    co_return std::unexpected(Elapsed{});
  }
  if (r) {
    if constexpr (std::is_void_v<T>) {
      co_return Out{};
    } else {
      co_return Out(std::move(*r));
    }
  }
  if (r.error().is_panic()) std::rethrow_exception(r.error().panic_payload());
  detail::throw_operation_aborted();  // cancelled by its runtime's shutdown
}

template <class T>
Task<std::expected<T, Elapsed>> timeout(Clock::duration limit, Task<T> task) {
  return timeout_at(Clock::now() + limit, std::move(task));
}

}  // namespace pelm_base::async
