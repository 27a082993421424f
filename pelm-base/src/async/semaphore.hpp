// A counting semaphore with fair (first come, first served) waiters, and
// the async mutexes built on it.
//
//   async::Semaphore slots(32);
//   if (auto p = slots.try_acquire()) spawn(..., serve(std::move(*p)));  // permit travels
//   auto p = co_await slots.acquire();      // waits; SemaphoreClosed after close()
//
//   async::Mutex<Table> table;
//   { auto g = co_await table.lock(); g->insert(...); }   // FIFO; never hold across I/O
//
// Permits are returned when the permit object is destroyed. A waiter that is
// cancelled gives up its place; a grant that races with the cancellation is
// passed on, never lost.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "pelm-base/src/async/executor.hpp"
#include "pelm-base/src/expected.hpp"

namespace pelm_base::async {

struct SemaphoreClosed {
  std::string_view to_string() const { return "semaphore closed"; }
};
enum class TryAcquireError { NoPermits, Closed };

class Semaphore;

class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&& o) noexcept
      : st_(std::move(o.st_)), count_(std::exchange(o.count_, 0)) {}
  SemaphorePermit& operator=(SemaphorePermit&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
      count_ = std::exchange(o.count_, 0);
    }
    return *this;
  }
  ~SemaphorePermit() { release(); }
  std::size_t count() const { return count_; }
  // Keeps the permits out of the semaphore for good.
  void forget() {
    st_.reset();
    count_ = 0;
  }
  // Returns the permits now.
  void release();

  struct State;

 private:
  friend class Semaphore;
  SemaphorePermit(std::shared_ptr<State> st, std::size_t n) : st_(std::move(st)), count_(n) {}
  std::shared_ptr<State> st_;
  std::size_t count_ = 0;
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;
  ~Semaphore();

  std::size_t available_permits() const;
  // Acquirers waiting now.
  std::size_t waiters() const;
  void add_permits(std::size_t n);
  // Fails every waiting and later acquire with SemaphoreClosed.
  void close();
  bool is_closed() const;

  // The returned Task keeps the semaphore's state alive by itself.
  Task<std::expected<SemaphorePermit, SemaphoreClosed>> acquire(std::size_t n = 1);
  std::expected<SemaphorePermit, TryAcquireError> try_acquire(std::size_t n = 1);
  // From a plain thread (never a runtime thread).
  std::expected<SemaphorePermit, SemaphoreClosed> blocking_acquire(std::size_t n = 1);

 private:
  static Task<std::expected<SemaphorePermit, SemaphoreClosed>> acquire_on(
      std::shared_ptr<SemaphorePermit::State> st, std::size_t n);
  std::shared_ptr<SemaphorePermit::State> st_;
};

// A fair async mutex without data.
class AsyncMutex {
 public:
  using Guard = SemaphorePermit;
  AsyncMutex() : sem_(1) {}
  Task<Guard> lock();
  std::optional<Guard> try_lock();
  Guard blocking_lock();
  // Lockers waiting now.
  std::size_t waiters() const { return sem_.waiters(); }

 private:
  Semaphore sem_;
};

// A value behind a fair async mutex. The guard gives access while held.
template <class T>
class Mutex {
 public:
  class Guard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    void unlock() { lock_.release(); }

   private:
    friend class Mutex;
    Guard(AsyncMutex::Guard l, T* v) : lock_(std::move(l)), value_(v) {}
    AsyncMutex::Guard lock_;
    T* value_;
  };

  template <class... A>
  explicit Mutex(A&&... a) : value_(std::forward<A>(a)...) {}

  Task<Guard> lock() { co_return Guard(co_await mu_.lock(), &value_); }
  std::optional<Guard> try_lock() {
    auto l = mu_.try_lock();
    if (!l) return std::nullopt;
    return Guard(std::move(*l), &value_);
  }
  Guard blocking_lock() { return Guard(mu_.blocking_lock(), &value_); }
  std::size_t waiters() const { return mu_.waiters(); }

 private:
  AsyncMutex mu_;
  T value_;
};

}  // namespace pelm_base::async
