#include "pelm-base/src/async/semaphore.hpp"

#include <deque>
#include <mutex>
#include <stdexcept>

#include "pelm-base/src/async/waker.hpp"
#include "pelm-base/src/invariant/mutex.hpp"

namespace pelm_base::async {

struct SemaphorePermit::State {
  struct Waiter {
    std::size_t needed;
    std::shared_ptr<detail::Waker> waker;
    bool granted = false;
    bool closed = false;
  };

  pelm_base::Mutex mu;
  std::size_t permits PELM_GUARDED_BY(mu);
  bool closed PELM_GUARDED_BY(mu) = false;
  std::deque<std::shared_ptr<Waiter>> queue PELM_GUARDED_BY(mu);

  // With the lock held: grants to waiters in order while permits suffice.
  void grant_locked() PELM_REQUIRES(mu) {
    while (!queue.empty() && queue.front()->needed <= permits) {
      auto w = std::move(queue.front());
      queue.pop_front();
      permits -= w->needed;
      w->granted = true;
      w->waker->wake();
    }
  }
  void give_back(std::size_t n) {
    pelm_base::MutexLock lock(mu);
    permits += n;
    grant_locked();
  }
};

void SemaphorePermit::release() {
  if (st_ && count_ > 0) st_->give_back(count_);
  st_.reset();
  count_ = 0;
}

Semaphore::Semaphore(std::size_t permits) : st_(std::make_shared<SemaphorePermit::State>()) {
  st_->permits = permits;
}

Semaphore::~Semaphore() = default;

std::size_t Semaphore::available_permits() const {
  pelm_base::MutexLock lock(st_->mu);
  return st_->permits;
}

std::size_t Semaphore::waiters() const {
  pelm_base::MutexLock lock(st_->mu);
  return st_->queue.size();
}

void Semaphore::add_permits(std::size_t n) { st_->give_back(n); }

void Semaphore::close() {
  pelm_base::MutexLock lock(st_->mu);
  st_->closed = true;
  for (auto& w : st_->queue) {
    w->closed = true;
    w->waker->wake();
  }
  st_->queue.clear();
}

bool Semaphore::is_closed() const {
  pelm_base::MutexLock lock(st_->mu);
  return st_->closed;
}

std::expected<SemaphorePermit, TryAcquireError> Semaphore::try_acquire(std::size_t n) {
  pelm_base::MutexLock lock(st_->mu);
  if (st_->closed) return std::unexpected(TryAcquireError::Closed);
  // Waiters come first: a free permit is theirs.
  if (!st_->queue.empty() || st_->permits < n) return std::unexpected(TryAcquireError::NoPermits);
  st_->permits -= n;
  return SemaphorePermit(st_, n);
}

namespace {
using Waiter = SemaphorePermit::State::Waiter;

// Leaves the queue; permits granted meanwhile go back.
void withdraw(SemaphorePermit::State& st, const std::shared_ptr<Waiter>& w) {
  pelm_base::MutexLock lock(st.mu);
  if (w->granted) {
    st.permits += w->needed;
    st.grant_locked();
    return;
  }
  for (auto it = st.queue.begin(); it != st.queue.end(); ++it) {
    if (*it == w) {
      st.queue.erase(it);
      break;
    }
  }
  // Our leaving may let a smaller request behind us through.
  st.grant_locked();
}
}  // namespace

Task<std::expected<SemaphorePermit, SemaphoreClosed>> Semaphore::acquire(std::size_t n) {
  return acquire_on(st_, n);
}

Task<std::expected<SemaphorePermit, SemaphoreClosed>> Semaphore::acquire_on(
    std::shared_ptr<SemaphorePermit::State> st, std::size_t n) {
  auto w = std::make_shared<Waiter>();
  {
    pelm_base::MutexLock lock(st->mu);
    if (st->closed) co_return std::unexpected(SemaphoreClosed{});
    if (st->queue.empty() && st->permits >= n) {
      st->permits -= n;
      co_return SemaphorePermit(st, n);
    }
    w->needed = n;
    w->waker = detail::Waker::create();
    st->queue.push_back(w);
  }
  struct Guard {
    SemaphorePermit::State* st;
    std::shared_ptr<Waiter> w;
    ~Guard() {
      if (w) withdraw(*st, w);
    }
  } guard{st.get(), w};
  for (;;) {
    {
      pelm_base::MutexLock lock(st->mu);
      if (w->granted) {
        guard.w.reset();
        co_return SemaphorePermit(st, n);
      }
      if (w->closed) {
        guard.w.reset();
        co_return std::unexpected(SemaphoreClosed{});
      }
    }
    co_await w->waker->wait();
  }
}

std::expected<SemaphorePermit, SemaphoreClosed> Semaphore::blocking_acquire(std::size_t n) {
  auto w = std::make_shared<Waiter>();
  {
    pelm_base::MutexLock lock(st_->mu);
    if (st_->closed) return std::unexpected(SemaphoreClosed{});
    if (st_->queue.empty() && st_->permits >= n) {
      st_->permits -= n;
      return SemaphorePermit(st_, n);
    }
    w->needed = n;
    w->waker = detail::Waker::create();
    st_->queue.push_back(w);
  }
  for (;;) {
    {
      pelm_base::MutexLock lock(st_->mu);
      if (w->granted) return SemaphorePermit(st_, n);
      if (w->closed) return std::unexpected(SemaphoreClosed{});
    }
    w->waker->blocking_wait();
  }
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  auto r = co_await sem_.acquire();
  if (!r) throw std::logic_error("mutex semaphore closed");
  co_return std::move(*r);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  auto r = sem_.try_acquire();
  if (!r) return std::nullopt;
  return std::move(*r);
}

AsyncMutex::Guard AsyncMutex::blocking_lock() {
  auto r = sem_.blocking_acquire();
  if (!r) throw std::logic_error("mutex semaphore closed");
  return std::move(*r);
}

}  // namespace pelm_base::async
