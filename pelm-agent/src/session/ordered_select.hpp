// A select whose sources are always tried in the order given: when several
// are ready the earliest wins. The session loops use it so that a stop, a
// failure or a closed channel is never delayed by a burst of data-channel
// events. (The toolkit's select starts at a random source instead.)
#pragma once

#include <tuple>
#include <variant>

#include "pelm-base/src/async/select.hpp"

namespace pelm_agent::session {

template <pelm_base::async::Source... S>
requires(sizeof...(S) > 0)
    pelm_base::async::Task<std::variant<typename S::Output...>> select_in_order(S... sources) {
  namespace async = pelm_base::async;
  using R = std::variant<typename S::Output...>;
  std::tuple<S...> t(std::move(sources)...);
  if (auto r = async::detail::try_all<R>(t, 0)) co_return std::move(*r);
  auto waker = async::detail::Waker::create();
  const async::Executor ex = co_await async::current_executor;
  auto subs = std::apply([&](auto&... s) { return std::make_tuple(s.subscribe(waker, ex)...); }, t);
  (void)subs;
  for (;;) {
    if (auto r = async::detail::try_all<R>(t, 0)) co_return std::move(*r);
    co_await waker->wait();
  }
}

}  // namespace pelm_agent::session
