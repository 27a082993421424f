// The vocabulary of the asynchronous toolkit: the executor every task runs
// on and the coroutine type of asynchronous functions.
//
//   async::Task<int> answer() { co_await async::sleep(10ms); co_return 42; }
//
// A Task is a Boost.Asio awaitable: lazy, started by `co_await` from another
// Task or by `async::spawn` / `Runtime::block_on`. Inside a Task,
// `co_await async::current_executor` gives the executor it runs on.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

namespace pelm_base::async {

using Executor = boost::asio::any_io_executor;

template <class T = void>
using Task = boost::asio::awaitable<T, Executor>;

// `co_await current_executor` inside a Task yields its Executor. Take it
// into a local first (`const Executor ex = co_await current_executor;`):
// GCC 12 mishandles temporaries when a co_await stands inside a function's
// argument list.
//
// Keep co_await out of conditions as well (`if (co_await ...)`,
// `while (co_await ...)`): write `auto r = co_await ...;` and test r. An
// optimised GCC 12 build has been seen to corrupt a frame otherwise.
//
// GCC 12 also destroys some temporaries of a co_await expression twice:
// lambdas with captures of non-trivial type and braced aggregates. Bind such
// a value to a local before the co_await:
//   auto job = [path] { return read(path); };      // not inline in the co_await
//   auto r = co_await async::run_blocking(job);
inline constexpr const auto& current_executor = boost::asio::this_coro::executor;

}  // namespace pelm_base::async
