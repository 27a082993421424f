// One-shot channel: one value, sent at most once.
//
//   auto [tx, rx] = async::oneshot<Outcome>();
//   tx.send(outcome);                       // fails (value back) if rx is gone
//   auto r = co_await rx.recv();            // OneshotClosed if tx was dropped unsent
//
// For a signal without a value use oneshot<std::monostate>() (or simply drop
// the sender: the receiver then completes with OneshotClosed).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "pelm-base/src/async/channel.hpp"
#include "pelm-base/src/async/waker.hpp"
#include "pelm-base/src/expected.hpp"

namespace pelm_base::async {

struct OneshotClosed {
  std::string_view to_string() const { return "channel closed"; }
};

namespace detail {
template <class T>
struct OneshotState {
  std::mutex mu;
  std::optional<T> value;
  bool sent = false;
  bool sender_alive = true;
  bool receiver_alive = true;
  bool taken = false;
  WaitList rx_waiters;
  WaitList tx_waiters;
};
}  // namespace detail

template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~OneshotSender() { release(); }

  // Delivers the value; fails with it when the receiver is gone (or closed),
  // or when this sender was used already.
  std::expected<void, T> send(T value) {
    if (!st_) return std::unexpected(std::move(value));
    {
      std::lock_guard lock(st_->mu);
      if (!st_->receiver_alive) return std::unexpected(std::move(value));
      st_->value.emplace(std::move(value));
      st_->sent = true;
      st_->rx_waiters.wake_all();
    }
    st_.reset();
    return {};
  }
  // The receiver is gone or closed.
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lock(st_->mu);
    return !st_->receiver_alive;
  }
  // Waits until the receiver is gone or closed (for work that is abandoned
  // when nobody waits for its result any more).
  Task<void> closed() { return wait_closed(st_); }

 private:
  static Task<void> wait_closed(std::shared_ptr<detail::OneshotState<T>> st) {
    if (!st) co_return;
    ClosedSource src{st};  // named: see detail::next
    co_await detail::next(src);
  }
  struct ClosedSource {
    using Output = bool;
    std::shared_ptr<detail::OneshotState<T>> st;
    std::optional<bool> try_take() {
      std::lock_guard lock(st->mu);
      if (!st->receiver_alive) return true;
      return std::nullopt;
    }
    detail::Subscription subscribe(const std::shared_ptr<detail::Waker>& w, const Executor&) {
      return detail::Subscription(st, &st->mu, &st->tx_waiters, w);
    }
  };
  void release() {
    if (!st_) return;
    std::lock_guard lock(st_->mu);
    st_->sender_alive = false;
    st_->rx_waiters.wake_all();
  }
  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      close();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~OneshotReceiver() { close(); }

  // The value, or OneshotClosed when the sender was dropped without sending
  // (or the value was taken already). Cancel-safe.
  Task<std::expected<T, OneshotClosed>> recv() { return detail::next(source()); }
  std::expected<T, OneshotClosed> blocking_recv() { return detail::next_blocking(source()); }
  std::expected<T, TryRecvError> try_recv() {
    auto v = source().try_take();
    if (!v) return std::unexpected(TryRecvError::Empty);
    if (!*v) return std::unexpected(TryRecvError::Closed);
    return std::move(**v);
  }
  // Refuses the value from now on (a later send fails); a value already
  // sent can still be received.
  void close() {
    if (!st_) return;
    std::lock_guard lock(st_->mu);
    st_->receiver_alive = false;
    st_->tx_waiters.wake_all();
  }

  struct Source {
    using Output = std::expected<T, OneshotClosed>;
    detail::OneshotState<T>* st;
    std::shared_ptr<detail::OneshotState<T>> keep;
    std::optional<Output> try_take() {
      std::lock_guard lock(st->mu);
      std::optional<Output> r;  // built in place, see RecvSource
      if (st->value) {
        r.emplace(std::in_place, std::move(*st->value));
        st->value.reset();
        st->taken = true;
      } else if (st->taken || !st->sender_alive) {
        r.emplace(std::unexpect);
      }
      return r;
    }
    detail::Subscription subscribe(const std::shared_ptr<detail::Waker>& w, const Executor&) {
      return detail::Subscription(keep, &st->mu, &st->rx_waiters, w);
    }
  };
  Source source() { return Source{st_.get(), st_}; }

 private:
  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto st = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(st), OneshotReceiver<T>(st)};
}

}  // namespace pelm_base::async
