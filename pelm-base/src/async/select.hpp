// A fair select over several sources.
//
//   async::SelectRng rng;   // one per loop
//   for (;;) {
//     auto r = co_await async::select(rng, async::on(events_rx), async::on(loss_watch),
//                                     async::on(tick), async::on(sigterm));
//     switch (r.index()) {
//       case 0: if (auto& ev = std::get<0>(r)) handle(*ev); else return closed(); break;
//       case 1: ...
//     }
//   }
//
// Each turn tries the sources in their order starting at a randomly chosen
// one and takes the first ready item; a source that is always ready cannot
// starve the others. Only the winning source gives up an item: the others
// are merely looked at, so nothing is ever lost when another branch wins or
// the select itself is cancelled. The result is a std::variant whose index
// is the winning branch (types may repeat).
//
// on(x) works for every primitive with a source(): Receiver (next item, or
// nullopt once closed and drained), WatchReceiver (changed()), a Notify
// ticket, OneshotReceiver, JoinHandle (its end), JoinSet (next finished
// task; an empty set is never ready), Interval (tick), Deadline, Signals,
// Semaphore-free sources of your own (see waker.hpp's Source concept).
// enabled(flag, on(x)) disables a branch for this turn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include "pelm-base/src/async/waker.hpp"

namespace pelm_base::async {

// A small, fast generator for the random start (splitmix64). Seeded from
// the system's randomness by default; tests may give a seed.
class SelectRng {
 public:
  SelectRng();
  explicit SelectRng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, n).
  std::size_t below(std::size_t n) {
    return static_cast<std::size_t>((static_cast<unsigned __int128>(next()) * n) >> 64);
  }

 private:
  std::uint64_t state_;
};

template <class X>
requires requires(X& x) { x.source(); }
auto on(X& x) { return x.source(); }

template <Source S>
S on(S s) {
  return s;
}

// A branch that takes part only while `active` is true.
template <Source S>
struct Enabled {
  using Output = typename S::Output;
  bool active;
  S inner;
  std::optional<Output> try_take() {
    if (!active) return std::nullopt;
    return inner.try_take();
  }
  auto subscribe(const std::shared_ptr<detail::Waker>& w, const Executor& ex) {
    using Sub = decltype(inner.subscribe(w, ex));
    std::optional<Sub> sub;
    if (active) sub.emplace(inner.subscribe(w, ex));
    return sub;
  }
};
template <Source S>
Enabled<S> enabled(bool active, S s) {
  return Enabled<S>{active, std::move(s)};
}

namespace detail {

template <class R, std::size_t I, class S>
void try_branch(S& s, std::optional<R>& out) {
  if (auto v = s.try_take()) out.emplace(std::in_place_index<I>, std::move(*v));
}

template <class R, class Tuple, std::size_t... I>
void try_index(Tuple& t, std::size_t i, std::optional<R>& out, std::index_sequence<I...>) {
  ((i == I ? try_branch<R, I>(std::get<I>(t), out) : void()), ...);
}

template <class R, class Tuple>
std::optional<R> try_all(Tuple& t, std::size_t start) {
  constexpr std::size_t n = std::tuple_size_v<Tuple>;
  std::optional<R> out;
  for (std::size_t k = 0; k < n && !out; ++k) {
    try_index<R>(t, (start + k) % n, out, std::make_index_sequence<n>{});
  }
  return out;
}

// The generator of the calling thread. A coroutine may resume on another
// thread of the runtime, so it is looked up at each draw, never kept.
SelectRng& thread_rng();

// Where each turn of the select loop starts.
struct StartAt {
  SelectRng* rng = nullptr;  // draw from this generator
  bool thread_rng = false;   // or from the current thread's
};

// The select loop. Each turn starts at a source drawn as `at` says, or at
// the first one.
template <Source... S>
Task<std::variant<typename S::Output...>> select_from(StartAt at, S... sources) {
  using R = std::variant<typename S::Output...>;
  constexpr std::size_t n = sizeof...(S);
  const auto start = [at] {
    if (at.thread_rng) return thread_rng().below(n);
    return at.rng ? at.rng->below(n) : std::size_t{0};
  };
  std::tuple<S...> t(std::move(sources)...);
  if (auto r = try_all<R>(t, start())) co_return std::move(*r);
  auto waker = Waker::create();
  const Executor ex = co_await current_executor;
  auto subs = std::apply([&](auto&... s) { return std::make_tuple(s.subscribe(waker, ex)...); }, t);
  (void)subs;
  for (;;) {
    if (auto r = try_all<R>(t, start())) co_return std::move(*r);
    co_await waker->wait();
  }
}

}  // namespace detail

template <Source... S>
requires(sizeof...(S) > 0) Task<std::variant<typename S::Output...>> select(SelectRng& rng,
                                                                            S... sources) {
  return detail::select_from(detail::StartAt{&rng, false}, std::move(sources)...);
}

// Tries the sources always in the order given, so that when several are
// ready the earliest wins: for loops where a stop or a failure must never
// wait behind a burst of data.
template <Source... S>
requires(sizeof...(S) > 0) Task<std::variant<typename S::Output...>> select_in_order(S... sources) {
  return detail::select_from(detail::StartAt{}, std::move(sources)...);
}

// With the generator of whichever thread runs each turn.
template <Source... S>
requires(sizeof...(S) > 0) Task<std::variant<typename S::Output...>> select(S... sources) {
  return detail::select_from(detail::StartAt{nullptr, true}, std::move(sources)...);
}

}  // namespace pelm_base::async
