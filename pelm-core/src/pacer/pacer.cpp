#include "pelm-core/src/pacer/pacer.hpp"

#include <pthread.h>

#include <chrono>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "pelm-base/src/invariant/check.hpp"

namespace pelm_core::pacer {
namespace {

class SteadyClock final : public Clock {
 public:
  std::uint64_t now_ns() override {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
  }
  void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv) override {
    cv.wait(lock);
  }
  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  std::uint64_t deadline_ns) override {
    const std::uint64_t now = now_ns();
    if (now >= deadline_ns) return;
    cv.wait_for(lock, std::chrono::nanoseconds(deadline_ns - now));
  }
};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// ceil(elapsed_ns / 1e9 * rate), saturating at u64.
std::uint64_t tokens_for(std::uint64_t elapsed_ns, std::uint64_t rate) {
  const unsigned __int128 product = static_cast<unsigned __int128>(elapsed_ns) * rate;
  const unsigned __int128 add = (product + 999'999'999u) / 1'000'000'000u;
  if (add > std::numeric_limits<std::uint64_t>::max()) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(add);
}

void send_all(Shared& s, std::vector<PacedPacket>& list) {
  for (auto& p : list) {
    if (p.bytes.empty()) continue;
    const std::uint64_t limit = s.max_message_size.load();
    bool ok = false;
    if (limit == 0 || p.bytes.size() <= limit) {
      try {
        ok = p.send && p.send(std::span<const std::uint8_t>(p.bytes));
      } catch (...) {
        ok = false;
      }
    }
    if (ok) {
      s.sent_bytes.fetch_add(p.bytes.size());
    } else {
      s.send_failures.fetch_add(1);
    }
  }
  list.clear();
}

void run_worker(std::shared_ptr<Shared> shared) {
  pthread_setname_np(pthread_self(), "pelm-pacer");
  Shared& s = *shared;
  Clock& clock = *s.clock;
  std::uint64_t last_refill = clock.now_ns();
  std::uint64_t last_tick = last_refill;
  std::vector<PacedPacket> send_list;

  while (true) {
    {
      pelm_base::MutexLock lock(s.mutex);
      while (s.queue.empty() && !s.stopped.load()) clock.wait(lock.native(), s.wake);
    }
    if (s.stopped.load()) break;

    const std::uint64_t tick = s.tick_ns.load();
    if (tick != 0) {
      // A signal does not shorten the tick; only a stop ends it early.
      const std::uint64_t deadline = saturating_add(last_tick, tick);
      pelm_base::MutexLock lock(s.mutex);
      while (!s.stopped.load() && clock.now_ns() < deadline) {
        clock.wait_until(lock.native(), s.wake, deadline);
      }
      last_tick = clock.now_ns();
    }
    if (s.stopped.load()) break;

    const std::uint64_t now = clock.now_ns();
    const std::uint64_t rate = s.rate.load();
    if (rate != 0) {
      pelm_base::MutexLock lock(s.mutex);
      const std::uint64_t elapsed = now > last_refill ? now - last_refill : 0;
      const std::uint64_t add = tokens_for(elapsed, rate);
      const std::int64_t capacity = bucket_capacity(rate);
      if (add > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        s.tokens = capacity;
      } else {
        std::int64_t sum;
        if (__builtin_add_overflow(s.tokens, static_cast<std::int64_t>(add), &sum)) {
          sum = std::numeric_limits<std::int64_t>::max();
        }
        s.tokens = std::min(sum, capacity);
      }
      while (!s.queue.empty()) {
        const auto size = static_cast<std::int64_t>(s.queue.front().bytes.size());
        const bool may_go =
            size <= capacity ? s.tokens >= size : (s.tokens >= size || s.tokens == capacity);
        if (!may_go) break;
        s.tokens -= size;
        PELM_CHECK(s.queued_bytes.load() >= static_cast<std::uint64_t>(size),
                   "the queued byte count covers every message in the queue");
        s.queued_bytes.fetch_sub(static_cast<std::uint64_t>(size));
        send_list.push_back(std::move(s.queue.front()));
        s.queue.pop_front();
      }
    }
    send_all(s, send_list);
    last_refill = now;
  }
  // Whatever was still to be sent is dropped unsent; the queue is stop()'s.
  send_list.clear();
}

}  // namespace

std::shared_ptr<Clock> steady_clock() { return std::make_shared<SteadyClock>(); }

std::int64_t bucket_capacity(std::uint64_t rate) {
  const unsigned __int128 c = static_cast<unsigned __int128>(rate) * 3u / 10u;
  if (c > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max())) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return static_cast<std::int64_t>(c);
}

std::shared_ptr<Pacer> Pacer::create(std::shared_ptr<Clock> clock) {
  auto shared = std::make_shared<Shared>(clock ? std::move(clock) : steady_clock());
  std::shared_ptr<Pacer> pacer(new Pacer(shared));
  try {
    pelm_base::MutexLock lock(pacer->handle_mutex_);
    pacer->worker_.emplace(run_worker, shared);
  } catch (const std::system_error&) {
    throw std::runtime_error("pelm-pacer worker thread spawn");
  }
  return pacer;
}

Pacer::~Pacer() { stop(); }

bool Pacer::send_packet(PacedPacket packet) {
  Shared& s = *shared_;
  if (packet.bytes.empty() || s.stopped.load()) return false;
  const std::uint64_t limit = s.max_message_size.load();
  if (limit != 0 && packet.bytes.size() > limit) {
    s.send_failures.fetch_add(1);
    return false;
  }
  {
    pelm_base::MutexLock lock(s.mutex);
    // Checked again under the lock: a stop that has cleared the queue must
    // not see a packet appear behind it.
    if (s.stopped.load()) return false;
    s.queued_bytes.fetch_add(packet.bytes.size());
    s.queue.push_back(std::move(packet));
  }
  s.wake.notify_one();
  return true;
}

void Pacer::drop_queue() {
  Shared& s = *shared_;
  std::deque<PacedPacket> dropped;
  {
    pelm_base::MutexLock lock(s.mutex);
    dropped.swap(s.queue);
    s.tokens = 0;
    // Reset under the same lock as the queue: an encoder queuing between the
    // two would otherwise have its bytes forgotten, and the worker's later
    // subtraction would wrap the counter to about 1.8e19.
    s.queued_bytes.store(0);
  }
  // The send operations are destroyed here, outside the lock.
}

void Pacer::clear() {
  drop_queue();
  shared_->wake.notify_all();
}

void Pacer::set_rate(std::uint64_t bytes_per_second) {
  shared_->rate.store(bytes_per_second);
  shared_->wake.notify_all();
}

void Pacer::stop() {
  Shared& s = *shared_;
  if (!s.stopped.exchange(true)) {
    drop_queue();
    s.wake.notify_all();
  }
  std::optional<std::thread> worker;
  {
    pelm_base::MutexLock lock(handle_mutex_);
    worker.swap(worker_);
  }
  if (worker && worker->joinable()) {
    if (worker->get_id() == std::this_thread::get_id()) {
      worker->detach();
    } else {
      worker->join();
    }
  }
  drop_queue();
}

}  // namespace pelm_core::pacer
