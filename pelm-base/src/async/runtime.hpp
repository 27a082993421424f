// The asynchronous runtime: an io_context driven by worker threads (I/O,
// timers, tasks) and a blocking pool beside it.
//
//   async::Runtime rt(async::RuntimeOptions::multi_thread(4, "pelm-service"));
//   int code = rt.block_on(service_main());   // from a plain thread
//   rt.shutdown();                            // or let the destructor do it
//
// Flavours:
// - multi-thread: N worker threads run tasks; block_on() only waits.
// - current-thread: no worker threads; tasks make progress while some thread
//   is inside block_on() (that thread drives the runtime), like the agent's
//   main future and each UI controller.
// Both have a blocking pool of their own threads for blocking jobs
// (spawn_blocking): started on demand, at most max_blocking_threads, an idle
// thread exits after blocking_keep_alive.
//
// Shutdown aborts every task still on the runtime, lets them unwind (bounded
// by the grace given), drops blocking jobs that have not started, waits for
// running ones within the same grace, then stops and joins the threads.
// Tasks spawned afterwards are cancelled at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pelm-base/src/async/executor.hpp"
#include "pelm-base/src/async/task.hpp"
#include "pelm-base/src/async/thread_name.hpp"

namespace pelm_base::async {

struct RuntimeOptions {
  enum class Flavor { MultiThread, CurrentThread };
  Flavor flavor = Flavor::MultiThread;
  std::size_t worker_threads = 0;  // 0: one per core (multi-thread only)
  std::string thread_name = "pelm-runtime";
  std::size_t max_blocking_threads = 512;
  std::chrono::milliseconds blocking_keep_alive{10'000};
  std::string blocking_thread_name = "pelm-blocking";
  // How long shutdown (and the destructor) waits for tasks and running
  // blocking jobs to end.
  std::chrono::milliseconds shutdown_grace{5'000};

  static RuntimeOptions multi_thread(std::size_t threads = 0, std::string name = "pelm-runtime");
  static RuntimeOptions current_thread(std::string name = "pelm-runtime");
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();  // shutdown() unless done
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() const;

  template <class T>
  JoinHandle<T> spawn(Task<T> task) {
    return async::spawn(executor(), std::move(task));
  }
  template <class F>
  auto spawn_blocking(F fn) {
    return async::spawn_blocking(executor(), std::move(fn));
  }

  // Runs `task` on the runtime and waits for its result from a plain thread
  // (on a current-thread runtime the calling thread drives the runtime
  // meanwhile). An exception escaping the task is rethrown here; a task
  // cancelled by shutdown throws std::runtime_error with the join error's
  // text. Calling it from one of the runtime's own threads is a programming
  // error (std::logic_error).
  template <class T>
  T block_on(Task<T> task) {
    if constexpr (std::is_void_v<T>) {
      block_on_void(std::move(task));
    } else {
      std::optional<T> out;
      block_on_void(store(std::move(task), out));
      return std::move(*out);
    }
  }

  // See the header comment. Idempotent; the first call's grace counts.
  // Calling it from one of the runtime's own threads is a programming error
  // (std::logic_error).
  void shutdown();
  void shutdown(std::chrono::milliseconds grace);

  // Tasks (not blocking jobs) still on the runtime.
  std::size_t live_tasks() const;

  struct Impl;

 private:
  template <class T>
  static Task<void> store(Task<T> task, std::optional<T>& out) {
    out.emplace(co_await std::move(task));
  }
  void block_on_void(Task<void> task);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelm_base::async
