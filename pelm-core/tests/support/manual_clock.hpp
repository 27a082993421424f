// A clock for driving the pacer's worker thread step by step in tests.
//
// Time moves only by advance(). The worker's waits go through the clock, so
// it knows when the worker is parked and which version of the world
// ("epoch") the worker had seen when it parked: settle() returns once the
// worker has parked after the latest advance() or poke(), that is once it has
// acted on everything the test did before.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "pelm-core/src/pacer/pacer.hpp"

namespace pelm_test {

class ManualClock final : public pelm_core::pacer::Clock {
 public:
  explicit ManualClock(std::uint64_t start_ns = 1'000'000'000) : now_(start_ns) {}

  std::uint64_t now_ns() override {
    std::lock_guard g(m_);
    return now_;
  }

  void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv) override {
    park(lock, cv);
    cv.wait(lock);
    unpark();
  }

  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  std::uint64_t deadline_ns) override {
    {
      std::lock_guard g(m_);
      if (now_ >= deadline_ns) return;
      parked_ = true;
      parked_epoch_ = epoch_;
      mutex_ = lock.mutex();
      cv_ = &cv;
    }
    changed_.notify_all();
    cv.wait(lock);
    unpark();
  }

  void advance(std::uint64_t ns) {
    {
      std::lock_guard g(m_);
      now_ += ns;
    }
    poke();
  }
  void advance_ms(std::uint64_t ms) { advance(ms * 1'000'000); }

  // Makes the worker look at the world again (after a test action).
  void poke() {
    std::mutex* mu;
    std::condition_variable* cv;
    {
      std::lock_guard g(m_);
      ++epoch_;
      mu = mutex_;
      cv = cv_;
    }
    if (mu != nullptr) {
      std::lock_guard g(*mu);
      cv->notify_all();
    }
  }

  // Waits (up to a generous real-time limit) until the worker has parked
  // after the latest advance() or poke().
  [[nodiscard]] bool settle() {
    std::unique_lock lk(m_);
    return changed_.wait_for(lk, std::chrono::seconds(20),
                             [&] { return parked_ && parked_epoch_ == epoch_; });
  }

 private:
  void park(std::unique_lock<std::mutex>& lock, std::condition_variable& cv) {
    {
      std::lock_guard g(m_);
      parked_ = true;
      parked_epoch_ = epoch_;
      mutex_ = lock.mutex();
      cv_ = &cv;
    }
    changed_.notify_all();
  }
  void unpark() {
    std::lock_guard g(m_);
    parked_ = false;
    mutex_ = nullptr;
    cv_ = nullptr;
  }

  std::mutex m_;
  std::condition_variable changed_;
  std::uint64_t now_;
  std::uint64_t epoch_ = 0;
  bool parked_ = false;
  std::uint64_t parked_epoch_ = 0;
  std::mutex* mutex_ = nullptr;
  std::condition_variable* cv_ = nullptr;
};

}  // namespace pelm_test
