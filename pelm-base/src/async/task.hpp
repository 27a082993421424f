// Tasks: spawned coroutines and blocking jobs, their join handles and join
// sets.
//
//   auto h = async::spawn(ex, fetch(url));          // JoinHandle<Reply>
//   h.abort();                                       // stops it at its next suspension
//   std::expected<Reply, async::JoinError> r = co_await h.join();
//
//   auto read = [p] { return read_file(p); };   // a named callable, see below
//   auto r = co_await async::run_blocking(read);
//
// Every task has a process-wide, increasing numeric id. A task "panics" when
// an exception escapes it; it is "cancelled" when it was aborted (or its
// runtime shut down) before it finished. Dropping a JoinHandle detaches the
// task; dropping a JoinSet aborts its tasks.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "pelm-base/src/async/waker.hpp"
#include "pelm-base/src/expected.hpp"

namespace pelm_base::async {

using TaskId = std::uint64_t;

// Why a task gave no result. to_string():
//   "task 7 was cancelled"
//   "task 7 panicked"
//   "task 7 panicked with message \"boom\""   (escaped like a quoted log value)
// An exception counts as having a message when it is a std::exception (its
// what()), a std::string or a C string.
class JoinError {
 public:
  static JoinError cancelled(TaskId id);
  static JoinError panicked(TaskId id, std::exception_ptr payload);

  TaskId id() const { return id_; }
  bool is_cancelled() const { return !payload_; }
  bool is_panic() const { return static_cast<bool>(payload_); }
  // The panic's message, when it had one.
  const std::optional<std::string>& panic_message() const { return message_; }
  // The escaped exception (null for a cancellation); rethrow it to pass the
  // panic on.
  std::exception_ptr panic_payload() const { return payload_; }
  std::string to_string() const;

 private:
  JoinError(TaskId id, std::exception_ptr payload, std::optional<std::string> message)
      : id_(id), payload_(std::move(payload)), message_(std::move(message)) {}
  TaskId id_;
  std::exception_ptr payload_;
  std::optional<std::string> message_;
};

// The panic policy of the process: while on, an exception that escapes a
// task or a blocking job ends the process (std::terminate, with that
// exception current, so that the terminate handler can report it) instead
// of being kept for the join. Off until a process turns it on.
void set_panics_abort(bool on);
bool panics_abort();

namespace detail {

class JoinSetState;
class TaskCore;

// How an abort reaches a running task (a coroutine's cancellation signal).
struct AbortTarget {
  virtual ~AbortTarget() = default;
  virtual void abort(const std::shared_ptr<TaskCore>& core) = 0;
};

TaskId next_task_id();

// What every task has, whatever its result type. The mutex guards the fields
// below it and the result of the derived TaskState.
class TaskCore : public std::enable_shared_from_this<TaskCore> {
 public:
  explicit TaskCore(TaskId id) : id_(id) {}
  virtual ~TaskCore() = default;
  TaskCore(const TaskCore&) = delete;
  TaskCore& operator=(const TaskCore&) = delete;

  TaskId id() const { return id_; }
  bool is_finished() const;
  bool abort_requested() const;
  // Asks the task to stop; no effect once it has finished. Thread-safe.
  void abort();

  void set_abort_target(std::shared_ptr<AbortTarget> target);
  // Joins a set; false when the task has already finished (not attached).
  bool attach_to_set(std::weak_ptr<JoinSetState> set);
  Subscription subscribe(const std::shared_ptr<Waker>& waker);

  // Marks the task finished (its result is stored) and wakes its joiners.
  void finish();
  // Ends a task that will never run again (its runtime was torn down) as
  // cancelled; no effect on a finished task.
  virtual void force_cancel() = 0;

  mutable std::mutex mu;

 protected:
  bool finished_ = false;
  bool abort_requested_ = false;
  bool result_taken_ = false;

 private:
  const TaskId id_;
  WaitList waiters_;
  std::shared_ptr<AbortTarget> abort_target_;
  std::weak_ptr<JoinSetState> set_;
};

template <class T>
class TaskState final : public TaskCore {
 public:
  using Result = std::expected<T, JoinError>;
  using TaskCore::TaskCore;

  template <class... A>
  void set_value(A&&... a) {
    std::lock_guard lock(mu);
    if (!result_) result_.emplace(std::in_place, std::forward<A>(a)...);
  }
  // Ends the task: with its value when one was set, else as cancelled (after
  // an abort, or with no exception) or panicked (an exception escaped).
  void complete(std::exception_ptr error) {
    {
      std::lock_guard lock(mu);
      if (!result_) {
        result_.emplace(std::unexpect, (abort_requested_ || !error)
                                           ? JoinError::cancelled(id())
                                           : JoinError::panicked(id(), std::move(error)));
      }
    }
    finish();
  }
  void force_cancel() override { complete(nullptr); }
  // The result, once finished and not yet taken.
  std::optional<Result> try_take_result() {
    std::lock_guard lock(mu);
    if (!finished_ || result_taken_) return std::nullopt;
    result_taken_ = true;
    return std::move(result_);
  }
  bool result_taken() const {
    std::lock_guard lock(mu);
    return result_taken_;
  }

 private:
  std::optional<Result> result_;
};

// Starts `wrapper` (which completes `core`) on a strand of its own over `ex`,
// wired so that core->abort() cancels it at its next suspension point. A
// runtime that is shut down cancels it at once instead.
void launch(const Executor& ex, const std::shared_ptr<TaskCore>& core, Task<void> wrapper,
            std::function<void(std::exception_ptr)> cancel_unstarted);

struct BlockingJob {
  std::shared_ptr<TaskCore> core;
  std::move_only_function<void()> run;     // runs the job and completes core
  std::move_only_function<void()> cancel;  // completes core as cancelled, unrun
};
// Queues a job on the blocking pool of the executor's execution context.
void submit_blocking(const Executor& ex, BlockingJob job);

template <class T>
Task<void> run_task(std::shared_ptr<TaskState<T>> st, Task<T> body) {
  std::exception_ptr error;
  if (!st->abort_requested()) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(body);
        st->set_value();
      } else {
        st->set_value(co_await std::move(body));
      }
    } catch (...) {
      // A cancellation arrives as an exception too; only an escape counts.
      if (!st->abort_requested() && panics_abort()) std::terminate();
      error = std::current_exception();
    }
  }
  st->complete(std::move(error));
}

template <class T>
struct JoinSource {
  using Output = std::expected<T, JoinError>;
  std::shared_ptr<TaskState<T>> st;
  std::optional<Output> try_take() { return st->try_take_result(); }
  Subscription subscribe(const std::shared_ptr<Waker>& w, const Executor&) {
    return st->subscribe(w);
  }
};

}  // namespace detail

template <class T>
class JoinHandle {
 public:
  using Result = std::expected<T, JoinError>;

  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}

  // False for a default-constructed handle and once the result was taken.
  bool valid() const { return st_ && !st_->result_taken(); }
  TaskId id() const { return st_->id(); }
  bool is_finished() const { return st_->is_finished(); }
  // Stops the task at its next suspension point (a blocking job only when it
  // has not started yet). Racing with completion is safe: a task that has
  // already finished keeps its result.
  void abort() const {
    if (st_) st_->abort();
  }

  // Waits for the end of the task and takes its result. Cancel-safe: if the
  // waiting task is itself cancelled, the result stays in the handle. Joining
  // a handle whose result was already taken is a programming error
  // (std::logic_error).
  Task<Result> join() {
    check();
    return detail::next(source());
  }
  // The same from a plain thread (never from a runtime thread).
  Result blocking_join() {
    check();
    return detail::next_blocking(detail::JoinSource<T>{st_});
  }
  std::optional<Result> try_join() {
    check();
    return st_->try_take_result();
  }

  // For select: the task's end.
  detail::JoinSource<T> source() { return {st_}; }
  // The shared task state (for JoinSet and the toolkit itself).
  const std::shared_ptr<detail::TaskState<T>>& core() const { return st_; }

 private:
  void check() const {
    if (!valid()) throw std::logic_error("join handle has no result to join");
  }
  std::shared_ptr<detail::TaskState<T>> st_;
};

// Runs `task` on `ex` (on a strand of its own); the handle joins or aborts it.
template <class T>
JoinHandle<T> spawn(const Executor& ex, Task<T> task) {
  auto st = std::make_shared<detail::TaskState<T>>(detail::next_task_id());
  detail::launch(ex, st, detail::run_task<T>(st, std::move(task)),
                 [st](std::exception_ptr e) { st->complete(std::move(e)); });
  return JoinHandle<T>(std::move(st));
}

namespace detail {
template <class F>
BlockingJob make_blocking_job(const std::shared_ptr<TaskState<std::invoke_result_t<F>>>& st, F fn) {
  using R = std::invoke_result_t<F>;
  BlockingJob job;
  job.core = st;
  job.run = [st, fn = std::move(fn)]() mutable {
    std::exception_ptr error;
    if (!st->abort_requested()) {
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          st->set_value();
        } else {
          st->set_value(fn());
        }
      } catch (...) {
        if (panics_abort()) std::terminate();
        error = std::current_exception();
      }
    }
    st->complete(std::move(error));
  };
  job.cancel = [st] { st->complete(nullptr); };
  return job;
}
}  // namespace detail

// Runs `fn` on the blocking pool of `ex`'s runtime (its own threads, never the
// runtime's workers). abort() only prevents a job that has not started.
template <class F>
JoinHandle<std::invoke_result_t<F>> spawn_blocking(const Executor& ex, F fn) {
  using R = std::invoke_result_t<F>;
  auto st = std::make_shared<detail::TaskState<R>>(detail::next_task_id());
  detail::submit_blocking(ex, detail::make_blocking_job(st, std::move(fn)));
  return JoinHandle<R>(std::move(st));
}

// Runs a copy of `fn` on the blocking pool of the current task's runtime and
// waits for it: the common "do this blocking call as a job" step. It takes a
// named callable on purpose: GCC 12 destroys a capturing lambda written
// inline in a co_await expression twice. For a move-only job use
// spawn_blocking(ex, [..] {..}) and then co_await its join().
template <class F>
Task<std::expected<std::invoke_result_t<F&>, JoinError>> run_blocking(F& fn) {
  const Executor ex = co_await current_executor;
  auto h = spawn_blocking(ex, fn);
  co_return co_await h.join();
}

namespace detail {

// Non-template part of JoinSet.
class JoinSetState : public std::enable_shared_from_this<JoinSetState> {
 public:
  void add(const std::shared_ptr<TaskCore>& core);
  void member_done(const std::shared_ptr<TaskCore>& core);
  std::shared_ptr<TaskCore> pop_done();
  std::size_t size() const;
  void abort_all();
  Subscription subscribe(const std::shared_ptr<Waker>& waker);

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<TaskCore>> running_;
  std::vector<std::shared_ptr<TaskCore>> done_;  // oldest first
  WaitList waiters_;
};

}  // namespace detail

// A set of tasks of one result type, joined in the order they finish.
// Destroying the set aborts every task still in it.
template <class T>
class JoinSet {
 public:
  using Result = std::expected<T, JoinError>;

  JoinSet() : st_(std::make_shared<detail::JoinSetState>()) {}
  JoinSet(JoinSet&&) noexcept = default;
  JoinSet& operator=(JoinSet&& o) noexcept {
    if (this != &o) {
      abort_all();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~JoinSet() { abort_all(); }

  TaskId spawn(const Executor& ex, Task<T> task) {
    auto h = async::spawn(ex, std::move(task));
    return add(h);
  }
  template <class F>
  TaskId spawn_blocking(const Executor& ex, F fn) {
    auto h = async::spawn_blocking(ex, std::move(fn));
    return add(h);
  }

  // Tasks in the set, finished ones not yet joined included.
  std::size_t size() const { return st_ ? st_->size() : 0; }
  bool empty() const { return size() == 0; }
  void abort_all() {
    if (st_) st_->abort_all();
  }

  // The result of the next task to finish; nullopt when the set is empty.
  Task<std::optional<Result>> join_next() {
    NextSource src{st_.get(), st_, true};  // named: see detail::next
    co_return co_await detail::next(src);
  }
  std::optional<Result> try_join_next() {
    auto c = st_->pop_done();
    if (!c) return std::nullopt;
    return take(c);
  }
  // Aborts every task and waits until all have ended.
  Task<void> shutdown() {
    abort_all();
    for (;;) {
      auto r = co_await join_next();
      if (!r) break;
    }
  }

  // For select: the next finished task. An empty set is never ready, so the
  // branch is in effect disabled while the set is empty.
  struct Source {
    using Output = Result;
    JoinSet* set;
    std::optional<Output> try_take() { return set->try_join_next(); }
    detail::Subscription subscribe(const std::shared_ptr<detail::Waker>& w, const Executor&) {
      return set->st_->subscribe(w);
    }
  };
  Source source() { return Source{this}; }

 private:
  struct NextSource {
    using Output = std::optional<Result>;
    detail::JoinSetState* st;
    std::shared_ptr<detail::JoinSetState> keep;
    bool report_empty;
    std::optional<Output> try_take() {
      std::optional<Output> r;  // built in place, see RecvSource
      if (auto c = st->pop_done()) {
        r.emplace(take(c));
      } else if (report_empty && st->size() == 0) {
        r.emplace();
      }
      return r;
    }
    detail::Subscription subscribe(const std::shared_ptr<detail::Waker>& w, const Executor&) {
      return st->subscribe(w);
    }
  };
  static Result take(const std::shared_ptr<detail::TaskCore>& c) {
    return *std::static_pointer_cast<detail::TaskState<T>>(c)->try_take_result();
  }
  template <class H>
  TaskId add(H& h) {
    auto id = h.id();
    st_->add(h.core());
    return id;
  }
  std::shared_ptr<detail::JoinSetState> st_;
};

}  // namespace pelm_base::async
