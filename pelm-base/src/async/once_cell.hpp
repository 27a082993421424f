// A set-once cell.
//
//   async::OnceCell<Sender<Event>> slot;
//   slot.set(tx);                           // fails (value back) when already set
//   if (const auto* tx = slot.get()) ...
//   const auto* tx = co_await slot.wait();  // until someone sets it (never null)
//
//   // One runner, concurrent callers wait for its outcome; a failed or
//   // cancelled runner leaves the cell empty and the next caller tries.
//   auto run = [&] { return cleanup(); };   // named: see executor.hpp
//   auto r = co_await cleanup_done.get_or_try_init(run);
//
// A set value never changes or moves; references to it stay valid for the
// cell's life.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "pelm-base/src/async/waker.hpp"
#include "pelm-base/src/expected.hpp"

namespace pelm_base::async {

template <class T>
class OnceCell {
  struct State {
    std::mutex mu;
    std::optional<T> value;
    bool initializing = false;
    detail::WaitList waiters;
  };

 public:
  OnceCell() : st_(std::make_shared<State>()) {}
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  std::expected<void, T> set(T value) {
    std::lock_guard lock(st_->mu);
    if (st_->value || st_->initializing) return std::unexpected(std::move(value));
    st_->value.emplace(std::move(value));
    st_->waiters.wake_all();
    return {};
  }
  const T* get() const {
    std::lock_guard lock(st_->mu);
    return st_->value ? &*st_->value : nullptr;
  }
  bool initialized() const { return get() != nullptr; }

  // Waits until the cell is set; never null.
  Task<const T*> wait() const {
    // Named first: GCC 12 destroys a braced aggregate coroutine argument twice.
    Source src{st_.get(), st_};
    co_return co_await detail::next(src);
  }

  // `init` returns Task<T>. Gives the value (never null).
  template <class F>
  Task<const T*> get_or_init(F init) {
    auto wrapped = [&]() -> Task<std::expected<T, int>> {
      co_return std::expected<T, int>(co_await init());
    };
    auto r = co_await get_or_try_init(wrapped);
    co_return *r;
  }
  // `init` returns Task<std::expected<T, E>>; gives a pointer to the value,
  // or this caller's runner's error.
  template <class F>
  auto get_or_try_init(F init)
      -> Task<std::expected<const T*, typename std::invoke_result_t<F>::value_type::error_type>> {
    using E = typename std::invoke_result_t<F>::value_type::error_type;
    auto waker = detail::Waker::create();
    std::optional<detail::Subscription> sub;
    for (;;) {
      {
        std::lock_guard lock(st_->mu);
        if (st_->value) co_return &*st_->value;
        if (!st_->initializing) {
          st_->initializing = true;
          break;
        }
      }
      if (!sub) {
        sub.emplace(st_, &st_->mu, &st_->waiters, waker);
        continue;
      }
      co_await waker->wait();
    }
    sub.reset();
    struct Release {  // a failed, throwing or cancelled runner hands over
      State* st;
      ~Release() {
        std::lock_guard lock(st->mu);
        st->initializing = false;
        st->waiters.wake_all();
      }
    } release{st_.get()};
    std::expected<T, E> r = co_await init();
    if (!r) co_return std::unexpected(std::move(r.error()));
    std::lock_guard lock(st_->mu);
    st_->value.emplace(std::move(*r));
    co_return &*st_->value;
  }

 private:
  struct Source {
    using Output = const T*;
    State* st;
    std::shared_ptr<State> keep;
    std::optional<const T*> try_take() {
      std::lock_guard lock(st->mu);
      if (st->value) return &*st->value;
      return std::nullopt;
    }
    detail::Subscription subscribe(const std::shared_ptr<detail::Waker>& w, const Executor&) {
      return detail::Subscription(keep, &st->mu, &st->waiters, w);
    }
  };
  std::shared_ptr<State> st_;
};

}  // namespace pelm_base::async
