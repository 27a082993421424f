#include "pelm-base/src/async/time.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace pelm_base::async {

namespace asio = boost::asio;

Task<void> sleep_until(Clock::time_point t) {
  const Executor ex = co_await current_executor;
  asio::steady_timer timer(ex, t);
  co_await timer.async_wait(asio::use_awaitable_t<Executor>{});
}

Task<void> sleep(Clock::duration d) { co_await sleep_until(Clock::now() + d); }

namespace detail {

std::shared_ptr<void> wake_at(const Executor& ex, Clock::time_point at,
                              const std::shared_ptr<Waker>& w) {
  auto timer = std::make_shared<asio::steady_timer>(ex, at);
  timer->async_wait([weak = std::weak_ptr<Waker>(w)](boost::system::error_code ec) {
    if (ec) return;
    if (auto s = weak.lock()) s->wake();
  });
  return timer;
}

Task<void> wait_finished(std::shared_ptr<TaskCore> core) {
  auto waker = Waker::create();
  auto sub = core->subscribe(waker);
  while (!core->is_finished()) co_await waker->wait_uncancellable();
}

void throw_operation_aborted() {
  throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace detail

Interval::Interval(Clock::duration period, FirstTick first)
    : period_(period <= Clock::duration::zero() ? Clock::duration(1) : period),
      next_(first == FirstTick::Now ? Clock::now() : Clock::now() + period_) {}

std::optional<Clock::time_point> Interval::try_tick() {
  const auto now = Clock::now();
  if (now < next_) return std::nullopt;
  const auto due = next_;
  next_ += period_;
  if (next_ <= now) {
    // Behind by more than a period: skip to the next point of the grid.
    const auto behind = (now - next_) / period_ + 1;
    next_ += behind * period_;
  }
  return due;
}

Task<Clock::time_point> Interval::tick() { co_return co_await detail::next(source()); }

void Interval::reset() { next_ = Clock::now() + period_; }

}  // namespace pelm_base::async
