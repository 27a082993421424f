// A watch value: the latest value of something, with change notification.
//
//   auto [tx, rx] = async::watch<bool>(false);
//   tx.send(true);                                  // fails (value back) without receivers
//   auto r = co_await rx.changed();
//   if (r) bool now = *rx.borrow_and_update();
//
// Every change bumps a version; each receiver remembers the version it has
// seen. changed() returns at once when the current version is unseen and
// marks it seen; it fails (WatchClosed) when the sender is gone and nothing
// unseen is left. Receivers are copyable (a copy has seen what the original
// has seen). borrow() gives a shared snapshot that stays valid and unchanged
// however long it is held; no lock is held while you look at it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "pelm-base/src/async/waker.hpp"
#include "pelm-base/src/expected.hpp"

namespace pelm_base::async {

struct WatchClosed {
  std::string_view to_string() const { return "channel closed"; }
};

template <class T>
using WatchRef = std::shared_ptr<const T>;

namespace detail {
template <class T>
struct WatchState : std::enable_shared_from_this<WatchState<T>> {
  explicit WatchState(T v) : value(std::make_shared<const T>(std::move(v))) {}
  std::mutex mu;
  std::shared_ptr<const T> value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  std::size_t receivers = 0;
  WaitList waiters;

  void publish_locked(std::shared_ptr<const T> v) {
    value = std::move(v);
    ++version;
    waiters.wake_all();
  }
};
}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> st) : st_(std::move(st)) {
    std::lock_guard lock(st_->mu);
    ++st_->receivers;
    seen_ = st_->version;
  }
  WatchReceiver(const WatchReceiver& o) : st_(o.st_), seen_(o.seen_) {
    std::lock_guard lock(st_->mu);
    ++st_->receivers;
  }
  WatchReceiver(WatchReceiver&& o) noexcept : st_(std::move(o.st_)), seen_(o.seen_) {}
  WatchReceiver& operator=(WatchReceiver o) noexcept {
    std::swap(st_, o.st_);
    std::swap(seen_, o.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (st_) {
      std::lock_guard lock(st_->mu);
      --st_->receivers;
    }
  }

  // The current value; does not mark it seen.
  WatchRef<T> borrow() const {
    std::lock_guard lock(st_->mu);
    return st_->value;
  }
  // The current value, marked seen.
  WatchRef<T> borrow_and_update() {
    std::lock_guard lock(st_->mu);
    seen_ = st_->version;
    return st_->value;
  }
  // Whether there is an unseen version; WatchClosed once the sender is gone.
  std::expected<bool, WatchClosed> has_changed() const {
    std::lock_guard lock(st_->mu);
    if (!st_->sender_alive) return std::unexpected(WatchClosed{});
    return st_->version != seen_;
  }
  void mark_unchanged() {
    std::lock_guard lock(st_->mu);
    seen_ = st_->version;
  }

  // Waits for an unseen version and marks it seen. Cancel-safe. The
  // receiver must outlive the wait (it keeps the seen version).
  Task<std::expected<void, WatchClosed>> changed() { co_return co_await detail::next(source()); }
  std::expected<void, WatchClosed> blocking_changed() { return detail::next_blocking(source()); }
  // Waits until the value satisfies `pred` (checking the current value
  // first); gives that value, or WatchClosed.
  template <class Pred>
  Task<std::expected<WatchRef<T>, WatchClosed>> wait_for(Pred pred) {
    for (;;) {
      auto v = borrow_and_update();
      if (pred(*v)) co_return v;
      auto r = co_await changed();
      if (!r) co_return std::unexpected(r.error());
    }
  }

  struct Source {
    using Output = std::expected<void, WatchClosed>;
    WatchReceiver* rx;
    std::optional<Output> try_take() {
      auto& st = *rx->st_;
      std::lock_guard lock(st.mu);
      std::optional<Output> r;  // built in place, see RecvSource
      if (st.version != rx->seen_) {
        rx->seen_ = st.version;
        r.emplace();
      } else if (!st.sender_alive) {
        r.emplace(std::unexpect);
      }
      return r;
    }
    detail::Subscription subscribe(const std::shared_ptr<detail::Waker>& w, const Executor&) {
      auto& st = *rx->st_;
      return detail::Subscription(st.shared_from_this(), &st.mu, &st.waiters, w);
    }
  };
  // For select: the next change (as changed()).
  Source source() { return Source{this}; }

 private:
  std::shared_ptr<detail::WatchState<T>> st_;
  std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> st) : st_(std::move(st)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      close();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() { close(); }

  // Stores the value and notifies, unless no receiver exists: then nothing
  // is stored and the value comes back.
  std::expected<void, T> send(T value) {
    std::lock_guard lock(st_->mu);
    if (st_->receivers == 0) return std::unexpected(std::move(value));
    st_->publish_locked(std::make_shared<const T>(std::move(value)));
    return {};
  }
  // Stores the value whether or not anyone listens; gives the old one.
  T send_replace(T value) {
    std::lock_guard lock(st_->mu);
    T old = *st_->value;
    st_->publish_locked(std::make_shared<const T>(std::move(value)));
    return old;
  }
  // Lets `modify` change a copy of the value; publishes it (and notifies)
  // only when `modify` returns true. Gives what `modify` returned.
  template <class F>
  bool send_if_modified(F modify) {
    std::lock_guard lock(st_->mu);
    T copy = *st_->value;
    if (!modify(copy)) return false;
    st_->publish_locked(std::make_shared<const T>(std::move(copy)));
    return true;
  }
  WatchRef<T> borrow() const {
    std::lock_guard lock(st_->mu);
    return st_->value;
  }
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(st_); }
  std::size_t receiver_count() const {
    std::lock_guard lock(st_->mu);
    return st_->receivers;
  }

 private:
  void close() {
    if (!st_) return;
    std::lock_guard lock(st_->mu);
    st_->sender_alive = false;
    st_->waiters.wake_all();
  }
  std::shared_ptr<detail::WatchState<T>> st_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto st = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(st), WatchReceiver<T>(st)};
}

}  // namespace pelm_base::async
