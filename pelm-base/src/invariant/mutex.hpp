// A mutex and its scoped lock that carry the thread-safety annotations
// (thread_safety.hpp), so that Clang can check the members they guard.
//
//   pelm_base::Mutex mutex_;
//   std::condition_variable changed_;
//   bool ready_ PELM_GUARDED_BY(mutex_) = false;
//
//   pelm_base::MutexLock lock(mutex_);
//   lock.wait(changed_, [&]() PELM_REQUIRES(mutex_) { return ready_; });
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "pelm-base/src/invariant/thread_safety.hpp"

namespace pelm_base {

class PELM_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() PELM_ACQUIRE() { mutex_.lock(); }
  void unlock() PELM_RELEASE() { mutex_.unlock(); }
  bool try_lock() PELM_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

  // Tells the analysis that the calling thread holds the mutex where it
  // cannot see it (a callback that runs under its holder's lock).
  void assert_held() const PELM_ASSERT_CAPABILITY(this) {}

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds a Mutex for its scope. It can be unlocked and locked again inside
// it, and waits on a std::condition_variable with the mutex released
// meanwhile; a predicate that reads guarded members is a lambda marked
// PELM_REQUIRES(the mutex).
class PELM_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) PELM_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~MutexLock() PELM_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() PELM_RELEASE() { lock_.unlock(); }
  void lock() PELM_ACQUIRE() { lock_.lock(); }

  // The lock underneath, for an interface that waits on a
  // std::unique_lock (a clock of its own that tests replace).
  std::unique_lock<std::mutex>& native() { return lock_; }

  void wait(std::condition_variable& cv) { cv.wait(lock_); }
  template <class Predicate>
  void wait(std::condition_variable& cv, Predicate pred) PELM_NO_THREAD_SAFETY_ANALYSIS {
    cv.wait(lock_, std::move(pred));
  }
  template <class Rep, class Period>
  std::cv_status wait_for(std::condition_variable& cv,
                          const std::chrono::duration<Rep, Period>& timeout) {
    return cv.wait_for(lock_, timeout);
  }
  template <class Rep, class Period, class Predicate>
  bool wait_for(std::condition_variable& cv, const std::chrono::duration<Rep, Period>& timeout,
                Predicate pred) PELM_NO_THREAD_SAFETY_ANALYSIS {
    return cv.wait_for(lock_, timeout, std::move(pred));
  }
  template <class Clock, class Duration>
  std::cv_status wait_until(std::condition_variable& cv,
                            const std::chrono::time_point<Clock, Duration>& deadline) {
    return cv.wait_until(lock_, deadline);
  }
  template <class Clock, class Duration, class Predicate>
  bool wait_until(std::condition_variable& cv,
                  const std::chrono::time_point<Clock, Duration>& deadline,
                  Predicate pred) PELM_NO_THREAD_SAFETY_ANALYSIS {
    return cv.wait_until(lock_, deadline, std::move(pred));
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace pelm_base
