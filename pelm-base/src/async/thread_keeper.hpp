// The owner of threads that may outlive the code that started them: a
// thread stuck in a platform call that its starter must not wait for, a
// clean-up that must not delay its caller, a thread that ends itself (a
// thread cannot join itself). The keeper joins each one once it has ended
// (it looks whenever a thread is handed to it), and at the process's exit it
// waits a bounded time (kExitWait) for the rest. One still running then is
// in a call that cannot be interrupted; it ends with the process.
//
//   ThreadKeeper::instance().spawn("pelm-cleanup", [job] { job.run(); });
//   ThreadKeeper::instance().adopt(std::move(t), [state] { return state->ended(); });
//   ThreadKeeper::instance().adopt_current(std::move(self->worker));  // on that very thread
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "pelm-base/src/invariant/mutex.hpp"

namespace pelm_base::async {

class ThreadKeeper {
 public:
  static constexpr std::chrono::milliseconds kExitWait{1000};

  // The process's keeper; it waits for its threads when the process exits.
  static ThreadKeeper& instance();

  ThreadKeeper() = default;
  ThreadKeeper(const ThreadKeeper&) = delete;
  ThreadKeeper& operator=(const ThreadKeeper&) = delete;
  // Waits for the threads as join_for(kExitWait) does; one still running
  // then is let go.
  ~ThreadKeeper();

  // Runs `body` on a new thread of this keeper, named `name` (cut to 15
  // bytes) unless it is empty. Throws std::system_error, as std::thread
  // does, when no thread can be started.
  void spawn(std::string_view name, std::move_only_function<void()> body);

  // Takes over `thread`, which ends by itself; `ended` tells when it has
  // nothing left to do but return. It is asked from any thread with the
  // keeper's lock held, so it only reads a flag (it never calls the keeper).
  void adopt(std::thread thread, std::function<bool()> ended);

  // Takes over the calling thread's own handle `self`; it counts as ended
  // once the thread has run its last thread-local destructor.
  void adopt_current(std::thread self);

  // Joins the threads that have ended and waits up to `limit` for the others
  // to end, joining them as they do. Gives how many still run.
  std::size_t join_for(std::chrono::milliseconds limit);

  // How many threads the keeper holds (ended ones not yet joined included).
  std::size_t size() const;

 private:
  struct Kept {
    std::thread thread;
    std::function<bool()> ended;
  };
  // Joins what has ended; gives how many still run.
  std::size_t join_ended();

  mutable pelm_base::Mutex mu_;
  std::vector<Kept> kept_ PELM_GUARDED_BY(mu_);
};

}  // namespace pelm_base::async
