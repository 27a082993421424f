#include "pelm-base/src/async/thread_keeper.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

#include "pelm-base/src/async/thread_name.hpp"

namespace pelm_base::async {

namespace {

// Marks the flags when the thread that holds this ends.
struct ExitMarks {
  ~ExitMarks() {
    for (auto& flag : flags) flag->store(true, std::memory_order_release);
  }
  std::vector<std::shared_ptr<std::atomic<bool>>> flags;
};

std::shared_ptr<std::atomic<bool>> end_flag() { return std::make_shared<std::atomic<bool>>(false); }

std::function<bool()> reads(std::shared_ptr<std::atomic<bool>> flag) {
  return [flag = std::move(flag)] { return flag->load(std::memory_order_acquire); };
}

}  // namespace

ThreadKeeper& ThreadKeeper::instance() {
  // Never destroyed: a thread handed over during the exit still finds it.
  // The exit handler gives the others their bounded wait.
  static const pid_t owner = ::getpid();
  static ThreadKeeper* keeper = [] {
    auto* k = new ThreadKeeper();
    std::atexit([] {
      // Only where the threads are: a forked child has copies of their
      // handles but none of the threads.
      if (::getpid() == owner) (void)instance().join_for(kExitWait);
    });
    return k;
  }();
  return *keeper;
}

ThreadKeeper::~ThreadKeeper() {
  (void)join_for(kExitWait);
  pelm_base::MutexLock lock(mu_);
  // Still in a call that cannot be interrupted: let go rather than end the
  // program over it.
  for (Kept& k : kept_) {
    if (k.thread.joinable()) k.thread.detach();
  }
}

void ThreadKeeper::spawn(std::string_view name, std::move_only_function<void()> body) {
  auto flag = end_flag();
  std::thread thread([name = std::string(name), body = std::move(body), flag]() mutable {
    if (!name.empty()) set_current_thread_name(name);
    // Marks the end once the body and its captures are gone.
    ExitMarks marks;
    marks.flags.push_back(flag);
    std::move_only_function<void()> run = std::move(body);
    run();
  });
  adopt(std::move(thread), reads(std::move(flag)));
}

void ThreadKeeper::adopt(std::thread thread, std::function<bool()> ended) {
  (void)join_ended();
  if (!thread.joinable()) return;
  pelm_base::MutexLock lock(mu_);
  kept_.push_back(Kept{std::move(thread), std::move(ended)});
}

void ThreadKeeper::adopt_current(std::thread self) {
  thread_local ExitMarks marks;
  auto flag = end_flag();
  marks.flags.push_back(flag);
  adopt(std::move(self), reads(std::move(flag)));
}

std::size_t ThreadKeeper::join_ended() {
  std::vector<Kept> ended;
  std::size_t left = 0;
  {
    pelm_base::MutexLock lock(mu_);
    auto running = std::partition(kept_.begin(), kept_.end(), [](Kept& k) { return !k.ended(); });
    std::move(running, kept_.end(), std::back_inserter(ended));
    kept_.erase(running, kept_.end());
    left = kept_.size();
  }
  // Each has nothing left but to return: the joins are short.
  for (Kept& k : ended) k.thread.join();
  return left;
}

std::size_t ThreadKeeper::join_for(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::size_t left = join_ended();
    if (left == 0 || std::chrono::steady_clock::now() >= deadline) return left;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::size_t ThreadKeeper::size() const {
  pelm_base::MutexLock lock(mu_);
  return kept_.size();
}

}  // namespace pelm_base::async
