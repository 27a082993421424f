// POSIX signals as a source.
//
//   auto sigterm = async::Signals::listen(ex, {SIGTERM});   // expected<Signals, error_code>
//   if (!sigterm) log(sigterm.error().message());
//   int signo = co_await sigterm->recv();
//
// Listening starts at listen() and lasts for the object's life; signals
// arriving meanwhile are queued (each delivery once), so none is lost between
// two waits. Use one object per signal when a select should choose fairly
// between two signals that are both pending. Destroy it before its runtime.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <system_error>

#include "pelm-base/src/async/waker.hpp"
#include "pelm-base/src/expected.hpp"

namespace pelm_base::async {

class Signals {
 public:
  static std::expected<Signals, std::error_code> listen(const Executor& ex,
                                                        std::initializer_list<int> signals);
  Signals(Signals&&) noexcept = default;
  Signals& operator=(Signals&&) noexcept;
  ~Signals();

  // The number of the next signal received.
  Task<int> recv() { co_return co_await detail::next(source()); }
  std::optional<int> try_recv();

  struct State;
  struct Source {
    using Output = int;
    State* st;
    std::optional<int> try_take();
    detail::Subscription subscribe(const std::shared_ptr<detail::Waker>& w, const Executor&);
  };
  Source source() { return Source{st_.get()}; }

 private:
  explicit Signals(std::shared_ptr<State> st) : st_(std::move(st)) {}
  void stop();
  std::shared_ptr<State> st_;
};

}  // namespace pelm_base::async
