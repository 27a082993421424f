// Multi-producer, single-consumer queues.
//
//   auto [tx, rx] = async::channel<Event>(128);     // bounded
//   co_await tx.send(ev);                            // waits for room
//   if (auto r = tx.try_send(ev); !r) ...            // r.error(): Full or Closed, value inside
//   for (;;) {
//     auto ev = co_await rx.recv();                  // nullopt: closed and drained
//     if (!ev) break;
//     handle(*ev);
//   }
//
//   auto [utx, urx] = async::unbounded_channel<Cmd>();
//   utx.send(cmd);                                    // never waits; any thread
//
// Senders are copyable. The channel closes when every sender is gone (the
// receiver drains what is queued, then recv() gives nullopt) or when the
// receiver calls close() or is destroyed (senders fail at once and get their
// value back; items still queued stay receivable after close() and are
// dropped with the receiver). Senders waiting for room are served in order.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "pelm-base/src/async/waker.hpp"
#include "pelm-base/src/expected.hpp"

namespace pelm_base::async {

// Why a send failed; the value comes back with it.
template <class T>
struct SendError {
  enum class Kind { Full, Closed, Timeout };
  Kind kind;
  T value;
  bool is_full() const { return kind == Kind::Full; }
  bool is_closed() const { return kind == Kind::Closed; }
  bool is_timeout() const { return kind == Kind::Timeout; }
  // "no available capacity", "channel closed", "timed out waiting on send operation"
  std::string_view to_string() const {
    switch (kind) {
      case Kind::Full:
        return "no available capacity";
      case Kind::Closed:
        return "channel closed";
      case Kind::Timeout:
        return "timed out waiting on send operation";
    }
    return "channel closed";
  }
};

enum class TryRecvError { Empty, Closed };
// "receiving on an empty channel", "receiving on a closed channel"
inline std::string_view to_string(TryRecvError e) {
  return e == TryRecvError::Empty ? "receiving on an empty channel"
                                  : "receiving on a closed channel";
}

namespace detail {

template <class T>
struct ChannelState : std::enable_shared_from_this<ChannelState<T>> {
  struct SendWaiter {
    std::optional<T> value;
    std::shared_ptr<Waker> waker;
    bool done = false;    // the value went into the queue
    bool closed = false;  // the channel closed first; the value is still here
  };

  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  bool closed_locked() const { return senders == 0 || rx_closed; }

  // Called with the lock held after an item left the queue: the first
  // waiting sender moves its value in.
  void admit_waiting_sender() {
    while (!send_waiters.empty() && (capacity == 0 || items.size() < capacity)) {
      auto w = std::move(send_waiters.front());
      send_waiters.pop_front();
      items.push_back(std::move(*w->value));
      w->value.reset();
      w->done = true;
      w->waker->wake();
    }
  }

  void close_rx(bool drop_items) {
    std::deque<T> dropped;
    std::deque<std::shared_ptr<SendWaiter>> waiters;
    {
      std::lock_guard lock(mu);
      rx_closed = true;
      if (drop_items) dropped.swap(items);
      waiters.swap(send_waiters);
      for (auto& w : waiters) {
        w->closed = true;
        w->waker->wake();
      }
      rx_waiters.wake_all();
    }
  }

  std::mutex mu;
  const std::size_t capacity;  // 0: unbounded
  std::deque<T> items;
  std::deque<std::shared_ptr<SendWaiter>> send_waiters;
  std::size_t senders = 1;
  bool rx_closed = false;
  WaitList rx_waiters;
};

template <class T>
class SenderBase {
 public:
  explicit SenderBase(std::shared_ptr<ChannelState<T>> st) : st_(std::move(st)) {}
  SenderBase(const SenderBase& o) : st_(o.st_) {
    if (st_) {
      std::lock_guard lock(st_->mu);
      ++st_->senders;
    }
  }
  SenderBase(SenderBase&& o) noexcept = default;
  SenderBase& operator=(SenderBase o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~SenderBase() { release(); }

  // The receiver is gone or closed the channel.
  bool is_closed() const {
    std::lock_guard lock(st_->mu);
    return st_->rx_closed;
  }
  // Whether both senders feed the same channel.
  bool same_channel(const SenderBase& o) const { return st_ == o.st_; }

 protected:
  void release() {
    if (!st_) return;
    {
      std::lock_guard lock(st_->mu);
      if (--st_->senders == 0) st_->rx_waiters.wake_all();
    }
    st_.reset();
  }
  // Queues the value unless full or closed.
  std::expected<void, SendError<T>> try_push(T value) const {
    std::lock_guard lock(st_->mu);
    if (st_->rx_closed)
      return std::unexpected(SendError<T>{SendError<T>::Kind::Closed, std::move(value)});
    if (st_->capacity != 0 && st_->items.size() >= st_->capacity) {
      return std::unexpected(SendError<T>{SendError<T>::Kind::Full, std::move(value)});
    }
    st_->items.push_back(std::move(value));
    st_->rx_waiters.wake_all();
    return {};
  }
  std::shared_ptr<ChannelState<T>> st_;
};

template <class T>
struct RecvSource {
  using Output = std::optional<T>;
  std::shared_ptr<ChannelState<T>> st;
  std::optional<Output> try_take() {
    std::lock_guard lock(st->mu);
    // Results are built in place (GCC 12 warns falsely on nested optionals
    // made from temporaries).
    std::optional<Output> r;
    if (!st->items.empty()) {
      r.emplace(std::in_place, std::move(st->items.front()));
      st->items.pop_front();
      st->admit_waiting_sender();
    } else if (st->closed_locked()) {
      r.emplace();
    }
    return r;
  }
  Subscription subscribe(const std::shared_ptr<Waker>& w, const Executor&) {
    return Subscription(st, &st->mu, &st->rx_waiters, w);
  }
};

}  // namespace detail

template <class T>
class Sender : public detail::SenderBase<T> {
  using Base = detail::SenderBase<T>;
  using Waiter = typename detail::ChannelState<T>::SendWaiter;

 public:
  using Base::Base;

  // Queues the value if there is room now: else Full or Closed with the value.
  std::expected<void, SendError<T>> try_send(T value) const {
    return this->try_push(std::move(value));
  }

  // Waits for room; Closed (with the value) when the receiver is gone or
  // closes meanwhile. If the waiting task is cancelled, the value is either
  // queued already or dropped, never queued later. The returned Task keeps
  // the channel alive by itself (the Sender may go away meanwhile).
  Task<std::expected<void, SendError<T>>> send(T value) const {
    return send_until(this->st_, std::move(value), std::nullopt);
  }
  // As send(), but gives Timeout (with the value) after `limit`.
  template <class Rep, class Period>
  Task<std::expected<void, SendError<T>>> send_timeout(
      T value, std::chrono::duration<Rep, Period> limit) const {
    return send_until(this->st_, std::move(value),
                      Clock::now() + std::chrono::duration_cast<Clock::duration>(limit));
  }
  // From a plain thread (never a runtime thread).
  std::expected<void, SendError<T>> blocking_send(T value) const {
    auto e = enqueue(*this->st_, std::move(value));
    if (!e.waiter) return std::move(*e.immediate);
    for (;;) {
      if (auto r = check(*this->st_, *e.waiter)) return std::move(*r);
      e.waiter->waker->blocking_wait();
    }
  }

 private:
  using State = detail::ChannelState<T>;
  using Result = std::expected<void, SendError<T>>;

  struct Enqueued {
    std::shared_ptr<Waiter> waiter;  // set when the sender has to wait
    std::optional<Result> immediate;
  };

  static Enqueued enqueue(State& st, T value) {
    std::lock_guard lock(st.mu);
    Enqueued e;
    if (st.rx_closed) {
      e.immediate.emplace(std::unexpect,
                          SendError<T>{SendError<T>::Kind::Closed, std::move(value)});
    } else if (st.capacity == 0 || st.items.size() < st.capacity) {
      st.items.push_back(std::move(value));
      st.rx_waiters.wake_all();
      e.immediate.emplace();
    } else {
      auto w = std::make_shared<Waiter>();
      w->value.emplace(std::move(value));
      w->waker = detail::Waker::create();
      st.send_waiters.push_back(w);
      e.waiter = std::move(w);
    }
    return e;
  }
  // The outcome once decided (built in place, see RecvSource).
  static std::optional<Result> check(State& st, Waiter& w) {
    std::lock_guard lock(st.mu);
    std::optional<Result> r;
    if (w.done) {
      r.emplace();
    } else if (w.closed) {
      r.emplace(std::unexpect, SendError<T>{SendError<T>::Kind::Closed, std::move(*w.value)});
    }
    return r;
  }
  // Leaves the queue of waiting senders. The outcome: sent if the value went
  // in meanwhile, Closed if the channel closed, else `kind` with the value.
  static Result withdraw(State& st, const std::shared_ptr<Waiter>& w,
                         typename SendError<T>::Kind kind) {
    std::lock_guard lock(st.mu);
    auto& q = st.send_waiters;
    for (auto it = q.begin(); it != q.end(); ++it) {
      if (*it == w) {
        q.erase(it);
        break;
      }
    }
    if (w->done) return {};
    if (w->closed) kind = SendError<T>::Kind::Closed;
    T v = std::move(*w->value);
    w->value.reset();
    return std::unexpected(SendError<T>{kind, std::move(v)});
  }

  struct WithdrawGuard {
    State* st;
    std::shared_ptr<Waiter> w;
    ~WithdrawGuard() {
      if (w) (void)withdraw(*st, w, SendError<T>::Kind::Closed);
    }
  };

  static Task<Result> send_until(std::shared_ptr<State> st, T value,
                                 std::optional<Clock::time_point> deadline) {
    auto e = enqueue(*st, std::move(value));
    if (!e.waiter) co_return std::move(*e.immediate);
    auto w = e.waiter;
    WithdrawGuard guard{st.get(), w};
    for (;;) {
      if (auto r = check(*st, *w)) {
        guard.w.reset();
        co_return std::move(*r);
      }
      if (!deadline) {
        co_await w->waker->wait();
        continue;
      }
      const bool woken = co_await w->waker->wait_until(*deadline);
      if (!woken) {
        guard.w.reset();
        co_return withdraw(*st, w, SendError<T>::Kind::Timeout);
      }
    }
  }
};

template <class T>
class UnboundedSender : public detail::SenderBase<T> {
 public:
  using detail::SenderBase<T>::SenderBase;
  // Queues the value; Closed (with the value) when the receiver is gone.
  // Never waits; callable from any thread.
  std::expected<void, SendError<T>> send(T value) const { return this->try_push(std::move(value)); }
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      if (st_) st_->close_rx(true);
      st_ = std::move(o.st_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (st_) st_->close_rx(true);
  }

  // The next item; nullopt once the channel is closed and drained.
  // Cancel-safe: a cancelled recv() takes nothing.
  Task<std::optional<T>> recv() { return detail::next(source()); }
  std::optional<T> blocking_recv() { return detail::next_blocking(source()); }
  std::expected<T, TryRecvError> try_recv() {
    auto v = source().try_take();
    if (!v) return std::unexpected(TryRecvError::Empty);
    if (!*v) return std::unexpected(TryRecvError::Closed);
    return std::move(**v);
  }

  // Refuses further sends; queued items stay receivable.
  void close() { st_->close_rx(false); }
  bool is_closed() const {
    std::lock_guard lock(st_->mu);
    return st_->closed_locked();
  }
  std::size_t size() const {
    std::lock_guard lock(st_->mu);
    return st_->items.size();
  }

  // For select: the next item, or nullopt once closed and drained.
  detail::RecvSource<T> source() { return {st_}; }

 private:
  std::shared_ptr<detail::ChannelState<T>> st_;
};

// A bounded channel; capacity must be at least 1.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto st = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(st), Receiver<T>(st)};
}

template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
  auto st = std::make_shared<detail::ChannelState<T>>(0);
  return {UnboundedSender<T>(st), Receiver<T>(st)};
}

}  // namespace pelm_base::async
