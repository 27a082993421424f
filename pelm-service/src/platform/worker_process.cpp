#include "pelm-service/src/platform/worker_process.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

#include "pelm-base/src/async/task.hpp"
#include "pelm-base/src/async/time.hpp"
#include "pelm-base/src/log/log.hpp"
#include "pelm-base/src/process/process_async.hpp"
#include "pelm-base/src/text/utf8.hpp"

namespace pelm_service::platform {

namespace {

namespace async = pelm_base::async;
namespace log = pelm_base::log;
namespace process = pelm_base::process;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "pelm_service::rmm";
constexpr std::size_t kMaxForwardedLine = 65536;

}  // namespace

// The child, shared by the handle and a task waiting for its exit. Only one
// of them uses it at a time: a caller stops its wait_exit task before it
// terminates the worker.
struct WorkerProcess::RootChild {
  explicit RootChild(process::Child c) : child(std::move(c)), pid(child.pid()) {}
  process::Child child;
  const pid_t pid;
  std::atomic<bool> reaped{false};
};

WorkerProcess::WorkerProcess(process::Child child)
    : v_(std::make_shared<RootChild>(std::move(child))) {}

WorkerProcess::WorkerProcess(platform::macos_launchd::SessionWorker worker)
    : v_(std::move(worker)) {}

WorkerProcess::WorkerProcess(std::unique_ptr<Backend> backend) : v_(std::move(backend)) {}

WorkerProcess::WorkerProcess(WorkerProcess&&) noexcept = default;
WorkerProcess::~WorkerProcess() = default;

std::optional<std::uint32_t> WorkerProcess::pid() const {
  if (const auto* root = std::get_if<std::shared_ptr<RootChild>>(&v_)) {
    if (!*root || (*root)->reaped.load(std::memory_order_acquire)) return std::nullopt;
    return static_cast<std::uint32_t>((*root)->pid);
  }
  if (const auto* s = std::get_if<platform::macos_launchd::SessionWorker>(&v_)) return s->pid;
  const auto& b = std::get<std::unique_ptr<Backend>>(v_);
  return b ? b->pid() : std::nullopt;
}

bool WorkerProcess::is_root_child() const {
  return std::holds_alternative<std::shared_ptr<RootChild>>(v_);
}

platform::macos_launchd::SessionWorker* WorkerProcess::session_worker() {
  return std::get_if<platform::macos_launchd::SessionWorker>(&v_);
}

namespace {

Task<std::string> wait_root(std::shared_ptr<WorkerProcess::RootChild> root) {
  // wait_async is cancel-safe: abandoning this task leaves the child as it
  // was.
  auto status = co_await process::wait_async(root->child);
  if (!status) co_return status.error().to_string();
  root->reaped.store(true, std::memory_order_release);
  co_return status->to_string();
}

Task<std::string> never() {
  for (;;) co_await async::sleep(std::chrono::hours(24));
}

}  // namespace

Task<std::string> WorkerProcess::wait_exit() const {
  if (const auto* root = std::get_if<std::shared_ptr<RootChild>>(&v_); root && *root) {
    return wait_root(*root);
  }
  if (const auto* b = std::get_if<std::unique_ptr<Backend>>(&v_); b && *b) return (*b)->wait_exit();
  return never();
}

Task<void> WorkerProcess::terminate() {
  if (auto* root = std::get_if<std::shared_ptr<RootChild>>(&v_)) {
    std::shared_ptr<RootChild> r = *root;
    if (!r) co_return;
    auto exited = r->child.try_wait();
    if (exited && *exited) {
      r->reaped.store(true, std::memory_order_release);
      co_return;
    }
    // A failed question counts as "still running".
    if (r->child.kill(SIGKILL)) r->child.set_kill_on_drop(false);
    auto waited = co_await async::timeout(2s, process::wait_async(r->child));
    if (waited && *waited) r->reaped.store(true, std::memory_order_release);
    co_return;
  }
  if (auto* s = std::get_if<platform::macos_launchd::SessionWorker>(&v_)) {
    auto r = co_await s->terminate_inner();
    if (!r) {
      PELM_WARN(kTarget, "session worker termination failed", {"error", log::display(r.error())});
    }
    co_return;
  }
  auto& b = std::get<std::unique_ptr<Backend>>(v_);
  if (b) co_await b->terminate();
}

Task<void> WorkerProcess::terminate(WorkerProcess worker) { co_await worker.terminate(); }

void forward_worker_output(process::Fd pipe, const std::string& task_id) {
  std::string pending;
  char buf[8192];
  // A line that is not UTF-8 is forwarded with replacement characters: the
  // pipe must be read to its end whatever the worker writes, or a worker
  // with much to say stalls on a full pipe.
  auto emit = [&](std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (pelm_base::text::is_valid_utf8(line)) {
      PELM_DEBUG(kTarget, "worker: " + std::string(line), {"task_id", task_id});
    } else {
      PELM_DEBUG(kTarget, "worker: " + pelm_base::text::to_utf8_lossy(line), {"task_id", task_id});
    }
  };
  for (;;) {
    const ssize_t n = ::read(pipe.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      emit(std::string_view(pending).substr(start, nl - start));
    }
    pending.erase(0, start);
    // A line without its end is forwarded in pieces, cut at a character
    // boundary, so that no output grows the service's memory without bound.
    while (pending.size() > kMaxForwardedLine) {
      std::string_view piece = pelm_base::text::utf8_cut(pending, kMaxForwardedLine);
      if (piece.empty()) piece = std::string_view(pending).substr(0, kMaxForwardedLine);
      emit(piece);
      pending.erase(0, piece.size());
    }
  }
  if (!pending.empty()) emit(pending);
}

std::expected<process::Child, pelm_base::error::OsError> spawn_root_worker(
    const async::Executor& ex, const std::string& executable, const std::string& endpoint,
    const std::string& task_id) {
  process::Command cmd(executable);
  cmd.args({"worker", "--service-endpoint", endpoint, "--task-id", task_id});
  cmd.stdin_mode(process::Stdio::Null)
      .stdout_mode(process::Stdio::Null)
      .stderr_mode(process::Stdio::Pipe);
  // The token the service may have been enrolled with is no business of the
  // worker, nor of the commands it runs for the operator.
  cmd.env_remove("PELM_REGISTRATION_TOKEN");
  auto child = process::Child::spawn(cmd);
  if (!child) return std::unexpected(pelm_base::error::OsError::from_errno(child.error().code));
  auto forward = [pipe = std::make_shared<process::Fd>(child->take_stderr()), task_id] {
    forward_worker_output(std::move(*pipe), task_id);
  };
  (void)async::spawn_blocking(ex, std::move(forward));
  return std::move(*child);
}

}  // namespace pelm_service::platform
