// The send pacer: spreads the video messages over time with a token bucket.
//
// Its thread, "pelm-pacer", wakes once per tick, adds tokens for the elapsed
// time at the current rate (the bucket holds 300 ms of it) and hands the
// queued messages that the tokens cover to their send operations, oldest
// first and never reordered. Sends happen outside the lock, so a slow data
// channel never blocks the encoder that queues or the session that clears.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "pelm-base/src/invariant/mutex.hpp"

namespace pelm_core::pacer {

// A one-shot send operation: called once with the message, true on success.
// A packet that is discarded destroys its operation without calling it.
using SendOperation = std::move_only_function<bool(std::span<const std::uint8_t>)>;

struct PacedPacket {
  std::vector<std::uint8_t> bytes;
  SendOperation send;
};

// Time and waiting for the pacer's thread. The steady clock is the real one;
// tests drive the worker with a clock of their own.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::uint64_t now_ns() = 0;
  // Waits on `cv` with `lock` held until notified (or woken spuriously).
  virtual void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv) = 0;
  // Waits on `cv` until notified or until now_ns() reaches `deadline_ns`;
  // returns at once when it already has.
  virtual void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          std::uint64_t deadline_ns) = 0;
};

std::shared_ptr<Clock> steady_clock();

inline constexpr std::uint64_t kInitialTickNs = 10'000'000;
inline constexpr std::uint64_t kInitialRate = 1'875'000;  // bytes per second (15 Mbit/s)

// The state that the handle and its thread share.
struct Shared {
  explicit Shared(std::shared_ptr<Clock> c) : clock(std::move(c)) {}

  pelm_base::Mutex mutex;
  std::deque<PacedPacket> queue PELM_GUARDED_BY(mutex);
  std::int64_t tokens PELM_GUARDED_BY(mutex) = 0;  // negative after an oversize message
  std::atomic<std::uint64_t> queued_bytes{0};      // written only with mutex held; read without
  std::atomic<std::uint64_t> sent_bytes{0};
  std::atomic<std::uint64_t> send_failures{0};
  std::atomic<std::uint64_t> tick_ns{kInitialTickNs};  // 0: no wait between rounds
  std::atomic<std::uint64_t> rate{kInitialRate};
  // Largest message the video channel's peer accepts; 0: no limit. A larger
  // message would make the peer's transport close the channel, so it is
  // dropped and counted as a failed send instead.
  std::atomic<std::uint64_t> max_message_size{0};
  std::atomic<bool> stopped{false};
  std::condition_variable wake;
  const std::shared_ptr<Clock> clock;
};

// floor(3 * rate / 10): 300 ms at the given rate, in bytes.
std::int64_t bucket_capacity(std::uint64_t rate);

class Pacer {
 public:
  // Starts the worker thread. Throws std::runtime_error("pelm-pacer worker
  // thread spawn") when the thread cannot be started.
  static std::shared_ptr<Pacer> create(std::shared_ptr<Clock> clock = steady_clock());
  ~Pacer();  // stop()

  Pacer(const Pacer&) = delete;
  Pacer& operator=(const Pacer&) = delete;

  // Queues a message; false (and the operation dropped uncalled) for empty
  // bytes, after stop, or for a message larger than the peer's maximum.
  bool send_packet(PacedPacket packet);
  // Drops every queued message and empties the bucket.
  void clear();
  // Stops the worker (joined, or detached when called on the worker itself)
  // and drops the queue. Idempotent.
  void stop();

  std::uint64_t queued_bytes() const { return shared_->queued_bytes.load(); }
  std::uint64_t take_sent_bytes() { return shared_->sent_bytes.exchange(0); }
  std::uint64_t take_send_failures() { return shared_->send_failures.exchange(0); }
  std::uint64_t rate() const { return shared_->rate.load(); }
  // Stores the refill rate and wakes the worker; used from the next refill.
  void set_rate(std::uint64_t bytes_per_second);
  // Used from the next wait.
  void set_tick_ns(std::uint64_t tick_ns) { shared_->tick_ns.store(tick_ns); }
  void set_max_message_size(std::uint64_t bytes) { shared_->max_message_size.store(bytes); }

  const std::shared_ptr<Shared>& shared() const { return shared_; }

 private:
  explicit Pacer(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  void drop_queue();

  std::shared_ptr<Shared> shared_;
  pelm_base::Mutex handle_mutex_;
  std::optional<std::thread> worker_ PELM_GUARDED_BY(handle_mutex_);
};

}  // namespace pelm_core::pacer
