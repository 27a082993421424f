#include "pelm-service/src/rmm/worker_process.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "pelm-base/src/async/task.hpp"
#include "pelm-base/src/async/time.hpp"
#include "pelm-base/src/log/log.hpp"
#include "pelm-base/src/text/utf8.hpp"

namespace pelm_service::rmm {

namespace {

namespace async = pelm_base::async;
namespace log = pelm_base::log;
namespace process = pelm_base::process;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "pelm_service::rmm";

// One debug event per line of the worker's standard error, until its end, a
// read error or a line that is not UTF-8.
void forward_worker_output(process::Fd pipe, const std::string& task_id) {
  std::string pending;
  char buf[8192];
  auto emit = [&](std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!pelm_base::text::is_valid_utf8(line)) return false;
    PELM_DEBUG(kTarget, "worker: " + std::string(line), {"task_id", task_id});
    return true;
  };
  for (;;) {
    const ssize_t n = ::read(pipe.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (!emit(std::string_view(pending).substr(start, nl - start))) return;
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) (void)emit(pending);
}

}  // namespace

WorkerProcess::WorkerProcess(process::Child child) : v_(std::move(child)) {}

WorkerProcess::WorkerProcess(platform::macos_launchd::SessionWorker worker)
    : v_(std::move(worker)) {}

std::optional<std::uint32_t> WorkerProcess::pid() const {
  if (const auto* child = std::get_if<process::Child>(&v_)) {
    if (child->reaped()) return std::nullopt;
    return static_cast<std::uint32_t>(child->pid());
  }
  return std::get<platform::macos_launchd::SessionWorker>(v_).pid;
}

bool WorkerProcess::is_root_child() const { return std::holds_alternative<process::Child>(v_); }

platform::macos_launchd::SessionWorker* WorkerProcess::session_worker() {
  return std::get_if<platform::macos_launchd::SessionWorker>(&v_);
}

Task<void> WorkerProcess::terminate(WorkerProcess worker) {
  if (auto* child = std::get_if<process::Child>(&worker.v_)) {
    auto exited = child->try_wait();
    if (exited && *exited) co_return;
    if (child->kill(SIGKILL)) child->set_kill_on_drop(false);
    (void)co_await async::timeout(2s, child->wait_async());
    co_return;
  }
  auto& session = std::get<platform::macos_launchd::SessionWorker>(worker.v_);
  auto r = co_await session.terminate_inner();
  if (!r) {
    PELM_WARN(kTarget, "session worker termination failed", {"error", log::display(r.error())});
  }
}

std::expected<process::Child, pelm_base::error::OsError> spawn_root_worker(
    const async::Executor& ex, const std::string& executable, const std::string& endpoint,
    const std::string& task_id) {
  process::Command cmd(executable);
  cmd.args({"worker", "--service-endpoint", endpoint, "--task-id", task_id});
  cmd.stdin_mode(process::Stdio::Null)
      .stdout_mode(process::Stdio::Null)
      .stderr_mode(process::Stdio::Pipe);
  auto child = process::Child::spawn(cmd);
  if (!child) return std::unexpected(pelm_base::error::OsError::from_errno(child.error().code));
  auto forward = [pipe = std::make_shared<process::Fd>(child->take_stderr()), task_id] {
    forward_worker_output(std::move(*pipe), task_id);
  };
  (void)async::spawn_blocking(ex, std::move(forward));
  return std::move(*child);
}

}  // namespace pelm_service::rmm
