#include "pelm-base/src/async/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <deque>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pelm-base/src/async/thread_keeper.hpp"

namespace pelm_base::async {

namespace asio = boost::asio;

void set_current_thread_name(std::string_view name) {
  constexpr std::size_t kMax = 15;
  std::size_t n = std::min(name.size(), kMax);
  // Do not leave half a UTF-8 sequence at the end.
  if (n < name.size()) {
    while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  }
  std::string cut(name.substr(0, n));
  pthread_setname_np(pthread_self(), cut.c_str());
}

std::string current_thread_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

RuntimeOptions RuntimeOptions::multi_thread(std::size_t threads, std::string name) {
  RuntimeOptions o;
  o.flavor = Flavor::MultiThread;
  o.worker_threads = threads;
  o.thread_name = std::move(name);
  return o;
}

RuntimeOptions RuntimeOptions::current_thread(std::string name) {
  RuntimeOptions o;
  o.flavor = Flavor::CurrentThread;
  o.thread_name = std::move(name);
  return o;
}

namespace detail {
namespace {

// The live coroutine tasks of one execution context, so that a shutdown can
// abort them all and wait for them.
class TaskRegistry final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit TaskRegistry(asio::execution_context& ctx) : service(ctx) {}

  bool add(const std::shared_ptr<TaskCore>& core) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    live_.emplace(core->id(), core);
    return true;
  }
  void remove(TaskId id) {
    std::lock_guard lock(mu_);
    live_.erase(id);
    if (live_.empty()) cv_.notify_all();
  }
  void close_and_abort() {
    for (auto& c : snapshot(/*close=*/true)) c->abort();
  }
  bool wait_empty_until(Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [&] { return live_.empty(); });
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return live_.size();
  }
  void force_cancel_remaining() {
    for (auto& c : snapshot(true)) c->force_cancel();
  }

 private:
  void shutdown() override {}
  std::vector<std::shared_ptr<TaskCore>> snapshot(bool close) {
    std::vector<std::shared_ptr<TaskCore>> out;
    std::lock_guard lock(mu_);
    if (close) closed_ = true;
    for (auto& [id, weak] : live_) {
      if (auto c = weak.lock()) out.push_back(std::move(c));
    }
    return out;
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<TaskId, std::weak_ptr<TaskCore>> live_;
  bool closed_ = false;
};
asio::execution_context::id TaskRegistry::id;

// The blocking pool of one execution context. Its threads share `Shared`, so
// a job that outlives the pool does not touch freed state. The pool joins a
// thread once it has ended; at close it waits for the running ones until the
// deadline and hands those still in a job to the process's thread keeper.
class BlockingPool final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit BlockingPool(asio::execution_context& ctx)
      : service(ctx), sh_(std::make_shared<Shared>()) {}

  void configure(std::size_t max_threads, std::chrono::milliseconds keep_alive, std::string name) {
    std::lock_guard lock(sh_->mu);
    sh_->max_threads = std::max<std::size_t>(1, max_threads);
    sh_->keep_alive = keep_alive;
    sh_->name = std::move(name);
  }

  void submit(BlockingJob job) {
    std::vector<std::thread> ended;
    std::unique_lock lock(sh_->mu);
    if (sh_->closed) {
      lock.unlock();
      job.cancel();
      return;
    }
    ended.swap(sh_->ended);
    sh_->queue.push_back(std::move(job));
    if (sh_->idle > sh_->wakeups) {
      ++sh_->wakeups;
      sh_->cv.notify_one();
    } else if (sh_->threads < sh_->max_threads) {
      ++sh_->threads;
      // The new thread waits for the lock before it looks for itself here.
      sh_->workers.emplace_back([sh = sh_] { run(sh); });
      sh_->running.push_back(sh_->workers.back().get_id());
    }
    lock.unlock();
    for (auto& t : ended) t.join();
  }

  // Drops the queued jobs (cancelled) and waits, until the deadline, for the
  // running ones. Later submissions are cancelled at once.
  bool close(Clock::time_point deadline) {
    std::deque<BlockingJob> dropped;
    std::unique_lock lock(sh_->mu);
    sh_->closed = true;
    dropped.swap(sh_->queue);
    sh_->cv.notify_all();
    lock.unlock();
    for (auto& j : dropped) j.cancel();
    lock.lock();
    const bool all = sh_->exited.wait_until(lock, deadline, [&] { return sh_->threads == 0; });
    std::vector<std::thread> ended;
    ended.swap(sh_->ended);
    // A job past the deadline may be stuck in a call that nothing can
    // interrupt: its thread goes to the keeper rather than hold up the close.
    std::vector<std::thread> overdue;
    overdue.swap(sh_->workers);
    lock.unlock();
    for (auto& t : ended) t.join();
    for (auto& t : overdue) {
      const std::thread::id id = t.get_id();
      ThreadKeeper::instance().adopt(std::move(t), [sh = sh_, id] {
        std::lock_guard l(sh->mu);
        return std::find(sh->running.begin(), sh->running.end(), id) == sh->running.end();
      });
    }
    return all;
  }

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::condition_variable exited;
    std::deque<BlockingJob> queue;
    std::size_t threads = 0;
    std::size_t idle = 0;
    std::size_t wakeups = 0;
    std::size_t max_threads = 512;
    std::chrono::milliseconds keep_alive{10'000};
    std::string name = "pelm-blocking";
    bool closed = false;
    // The pool's threads until they end, then those that ended and wait to
    // be joined; `running` holds the ids of the threads that still run.
    std::vector<std::thread> workers;
    std::vector<std::thread> ended;
    std::vector<std::thread::id> running;
  };

  static void run(const std::shared_ptr<Shared>& sh) {
    std::unique_lock lock(sh->mu);
    const std::thread::id self = std::this_thread::get_id();
    set_current_thread_name(sh->name);
    for (;;) {
      if (!sh->queue.empty()) {
        BlockingJob job = std::move(sh->queue.front());
        sh->queue.pop_front();
        lock.unlock();
        job.run();
        job = BlockingJob{};
        lock.lock();
        continue;
      }
      if (sh->closed) break;
      ++sh->idle;
      sh->cv.wait_for(lock, sh->keep_alive, [&] { return sh->wakeups > 0 || sh->closed; });
      --sh->idle;
      if (sh->wakeups > 0) {
        --sh->wakeups;
        continue;
      }
      if (sh->closed || sh->queue.empty()) break;
    }
    --sh->threads;
    const auto own = std::find_if(sh->workers.begin(), sh->workers.end(),
                                  [&](const std::thread& t) { return t.get_id() == self; });
    if (own != sh->workers.end()) {
      sh->ended.push_back(std::move(*own));
      sh->workers.erase(own);
    }
    std::erase(sh->running, self);
    sh->exited.notify_all();
  }

  void shutdown() override { close(Clock::now()); }

  std::shared_ptr<Shared> sh_;
};
asio::execution_context::id BlockingPool::id;

// Delivers an abort to a coroutine task: the cancellation signal is emitted
// on the task's strand, so it never races with the task's own steps.
//
// Only a task that has started takes the signal. Asio's own frame around a
// spawned coroutine awaits before the task's first step (and again after a
// last one that never suspended), outside any handler; cancelled there, it
// throws operation_aborted out of co_spawn itself or, on a runtime thread,
// out of io_context::run, which ends the process. An abort that comes
// earlier (a shutdown racing with a spawn) is seen by the task itself as
// abort_requested() when it starts, and it ends as cancelled without running.
class CoroutineAbort final : public AbortTarget,
                             public std::enable_shared_from_this<CoroutineAbort> {
 public:
  explicit CoroutineAbort(Executor s) : strand(std::move(s)) {}
  void abort(const std::shared_ptr<TaskCore>& core) override {
    asio::post(strand, [self = shared_from_this(), core] {
      (void)core;
      if (self->started && !self->done) self->signal.emit(asio::cancellation_type::terminal);
    });
  }
  Executor strand;  // the task's strand
  asio::cancellation_signal signal;
  bool started = false;  // touched only on the strand
  bool done = false;     // touched only on the strand
};

asio::execution_context& context_of(const Executor& ex) {
  return asio::query(ex, asio::execution::context);
}

// A strand of its own for a task. Over the runtime's own executor it is made
// on the io_context's executor type, which the task's executor then holds in
// place: a strand over the type-erased executor is held on the heap, and
// every step queued to it paid for copies of it (one per property asio
// applies on the way) and for a query of the executor under it. Over any
// other executor (a task's strand, when a task spawns another) it is made
// on the executor as given, as before.
Executor task_strand(const Executor& ex) {
  if (const auto* io = ex.target<asio::io_context::executor_type>()) {
    return asio::make_strand(*io);
  }
  return asio::make_strand(ex);
}

}  // namespace

void launch(const Executor& ex, const std::shared_ptr<TaskCore>& core, Task<void> wrapper,
            std::function<void(std::exception_ptr)> cancel_unstarted) {
  auto& reg = asio::use_service<TaskRegistry>(context_of(ex));
  auto ctl = std::make_shared<CoroutineAbort>(task_strand(ex));
  core->set_abort_target(ctl);
  if (!reg.add(core)) {
    cancel_unstarted(nullptr);
    return;
  }
  // The task is handed over by a callable that asio invokes on the strand,
  // at the task's first step: from then on an abort is delivered as a signal.
  auto start = [ctl, task = std::move(wrapper)]() mutable {
    ctl->started = true;
    return std::move(task);
  };
  asio::co_spawn(ctl->strand, std::move(start),
                 asio::bind_cancellation_slot(ctl->signal.slot(),
                                              [ctl, &reg, id = core->id()](std::exception_ptr) {
                                                ctl->done = true;
                                                reg.remove(id);
                                              }));
}

void submit_blocking(const Executor& ex, BlockingJob job) {
  asio::use_service<BlockingPool>(context_of(ex)).submit(std::move(job));
}

}  // namespace detail

namespace {
thread_local const void* tls_runtime = nullptr;

struct DrivingGuard {
  explicit DrivingGuard(const void* rt) : prev(tls_runtime) { tls_runtime = rt; }
  ~DrivingGuard() { tls_runtime = prev; }
  const void* prev;
};
}  // namespace

struct Runtime::Impl {
  explicit Impl(RuntimeOptions o)
      : opts(std::move(o)),
        ctx(opts.flavor == RuntimeOptions::Flavor::CurrentThread ? 1 : threads()),
        work(asio::make_work_guard(ctx)),
        registry(&asio::use_service<detail::TaskRegistry>(ctx)),
        pool(&asio::use_service<detail::BlockingPool>(ctx)) {
    pool->configure(opts.max_blocking_threads, opts.blocking_keep_alive, opts.blocking_thread_name);
  }
  int threads() const {
    std::size_t n = opts.worker_threads;
    if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
    return static_cast<int>(n);
  }

  RuntimeOptions opts;
  asio::io_context ctx;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  detail::TaskRegistry* registry;
  detail::BlockingPool* pool;
  std::vector<std::thread> workers;
  std::mutex shutdown_mu;
  bool shut_down = false;
};

Runtime::Runtime(RuntimeOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  if (impl_->opts.flavor == RuntimeOptions::Flavor::MultiThread) {
    const int n = impl_->threads();
    for (int i = 0; i < n; ++i) {
      impl_->workers.emplace_back([impl = impl_.get()] {
        set_current_thread_name(impl->opts.thread_name);
        DrivingGuard guard(impl);
        impl->ctx.run();
      });
    }
  }
}

Runtime::~Runtime() { shutdown(impl_->opts.shutdown_grace); }

Executor Runtime::executor() const { return impl_->ctx.get_executor(); }

std::size_t Runtime::live_tasks() const { return impl_->registry->size(); }

void Runtime::block_on_void(Task<void> task) {
  if (tls_runtime == impl_.get()) {
    throw std::logic_error("block_on called from a thread of the same runtime");
  }
  auto h = async::spawn(executor(), std::move(task));
  if (impl_->opts.flavor == RuntimeOptions::Flavor::CurrentThread) {
    DrivingGuard guard(impl_.get());
    while (!h.is_finished()) {
      if (impl_->ctx.run_one() == 0) break;  // the runtime was stopped
    }
    if (!h.is_finished()) throw std::runtime_error(JoinError::cancelled(h.id()).to_string());
  }
  auto r = h.blocking_join();
  if (!r) {
    if (r.error().is_panic()) std::rethrow_exception(r.error().panic_payload());
    throw std::runtime_error(r.error().to_string());
  }
}

void Runtime::shutdown() { shutdown(impl_->opts.shutdown_grace); }

void Runtime::shutdown(std::chrono::milliseconds grace) {
  if (tls_runtime == impl_.get()) {
    throw std::logic_error("runtime shut down from one of its own threads");
  }
  std::lock_guard lock(impl_->shutdown_mu);
  if (impl_->shut_down) return;
  impl_->shut_down = true;
  const auto deadline = Clock::now() + grace;
  impl_->registry->close_and_abort();
  if (impl_->opts.flavor == RuntimeOptions::Flavor::MultiThread) {
    impl_->registry->wait_empty_until(deadline);
  } else {
    DrivingGuard guard(impl_.get());
    while (impl_->registry->size() > 0 && Clock::now() < deadline) {
      impl_->ctx.run_one_until(std::min(deadline, Clock::now() + std::chrono::milliseconds(20)));
    }
  }
  impl_->pool->close(deadline);
  impl_->work.reset();
  impl_->ctx.stop();
  for (auto& t : impl_->workers) t.join();
  impl_->workers.clear();
  // Tasks that did not unwind in time are dropped with the context; their
  // joiners see them cancelled.
  impl_->registry->force_cancel_remaining();
}

}  // namespace pelm_base::async
