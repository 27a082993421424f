#include "pelm-agent/src/uiql/worker_client.hpp"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <system_error>

#include "pelm-accessibility/src/uiql_image/chunk.hpp"
#include "pelm-base/src/async/thread_keeper.hpp"
#include "pelm-base/src/async/time.hpp"
#include "pelm-base/src/log/log.hpp"

namespace pelm_agent::uiql_worker {

namespace async = pelm_base::async;
namespace process = pelm_base::process;
using uiql::ImageResult;
using uiql::QueryError;

namespace {

std::string hex(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v != 0) {
    out.push_back("0123456789abcdef"[static_cast<unsigned>(v & 0xF)]);
    v >>= 4;
  }
  return std::string(out.rbegin(), out.rend());
}

unsigned __int128 realtime_ns() {
  timespec ts{};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<unsigned __int128>(ts.tv_sec) * 1000000000u +
         static_cast<unsigned __int128>(ts.tv_nsec);
}

// The failures of the client itself. Their detail is not kept: the operator
// sees only the fixed messages below.
enum class Failure { Transport, Deadline };

Outcome failure_outcome(Failure f, bool action) {
  if (action) {
    return QueryError::create(
        "action_outcome_unknown",
        f == Failure::Transport
            ? "UIQL worker stopped; action may have executed; inspect the UI before retrying"
            : "Action timed out; references expired; inspect the UI before retrying");
  }
  return f == Failure::Transport
             ? QueryError::create("worker_failed", "UIQL worker stopped; query context again")
             : QueryError::create(
                   "timeout",
                   "Accessibility call timed out; worker restarted and references expired");
}

// One frame: a 4-byte big-endian length, then that many bytes. None when
// the stream failed or ended early, or the length is above `limit`.
async::Task<std::optional<std::vector<unsigned char>>> read_frame(AsyncPipe& pipe,
                                                                  std::size_t limit) {
  std::array<unsigned char, 4> prefix{};
  auto got = co_await read_exact(pipe, std::span<unsigned char>(prefix));
  if (!got || !*got) co_return std::nullopt;
  const std::size_t len = (static_cast<std::size_t>(prefix[0]) << 24) |
                          (static_cast<std::size_t>(prefix[1]) << 16) |
                          (static_cast<std::size_t>(prefix[2]) << 8) | prefix[3];
  if (len > limit) co_return std::nullopt;
  std::vector<unsigned char> body(len, 0);
  auto all = co_await read_exact(pipe, std::span<unsigned char>(body));
  if (!all || !*all) co_return std::nullopt;
  co_return body;
}

// Steps that talk to the worker: the request frame, the result frame and,
// for an image, its chunks. None on any transport failure.
async::Task<std::optional<Outcome>> talk(WorkerHandle& w, std::string body) {
  std::string frame;
  frame.reserve(4 + body.size());
  const auto n = static_cast<std::uint32_t>(body.size());
  frame.push_back(static_cast<char>(n >> 24));
  frame.push_back(static_cast<char>(n >> 16));
  frame.push_back(static_cast<char>(n >> 8));
  frame.push_back(static_cast<char>(n));
  frame += body;
  const auto* data = reinterpret_cast<const unsigned char*>(frame.data());
  auto written =
      co_await write_all(w.stdin_pipe, std::span<const unsigned char>(data, frame.size()));
  if (!written) co_return std::nullopt;

  auto result = co_await read_frame(w.stdout_pipe, kMaxResultFrame);
  if (!result) co_return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(result->data()), result->size());
  auto outcome = uiql::decode_outcome(text);
  if (!outcome) co_return std::nullopt;

  if (auto* image = std::get_if<ImageResult>(&*outcome)) {
    const auto& d = image->image;
    if (!d.valid()) co_return std::nullopt;
    // The worker's own chunk checks: magic, id, index, lengths.
    pelm_accessibility::uiql_image::ChunkAssembler chunks(d.id, d.byte_length);
    while (!chunks.complete()) {
      auto chunk = co_await read_frame(w.stdout_pipe, kMaxResultFrame);
      if (!chunk) co_return std::nullopt;
      if (!chunks.accept(*chunk)) co_return std::nullopt;
    }
    image->bytes = chunks.take();
  }
  co_return outcome;
}

}  // namespace

void forward_worker_log(process::Fd stderr_fd, std::string worker_id) {
  if (!stderr_fd) return;
  auto forward = [fd = std::move(stderr_fd), id = std::move(worker_id)]() {
    const auto say = [&id](std::string_view line) {
      if (!line.empty())
        PELM_INFO("pelm_agent::uiql_worker", "uiql worker", {"id", id}, {"line", line});
    };
    std::string line;
    bool cut = false;  // the rest of an over-long line is skipped
    char buf[4096];
    for (;;) {
      pollfd p{fd.get(), POLLIN, 0};
      if (::poll(&p, 1, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      for (const char c : std::string_view(buf, static_cast<std::size_t>(n))) {
        if (c == '\n') {
          if (!cut) say(line);
          line.clear();
          cut = false;
        } else if (!cut) {
          line += c;
          if (line.size() >= kMaxWorkerLogLine) {
            say(line);
            line.clear();
            cut = true;
          }
        }
      }
    }
    if (!cut) say(line);
  };
  try {
    async::ThreadKeeper::instance().spawn("pelm-uiql-log", std::move(forward));
  } catch (const std::system_error&) {
    // No thread: the worker's lines are lost with the pipe, it runs on.
  }
}

std::string format_worker_id(std::uint32_t pid, unsigned __int128 realtime_ns,
                             std::uint64_t generation) {
  return hex(pid) + "-" + hex(realtime_ns) + "-" + hex(generation);
}

WorkerClient::WorkerClient(std::string executable, std::vector<std::string> base_args,
                           bool allow_actions, ClientOptions options)
    : executable_(std::move(executable)),
      base_args_(std::move(base_args)),
      allow_actions_(allow_actions),
      options_(std::move(options)) {}
WorkerClient::WorkerClient(WorkerClient&&) noexcept = default;
WorkerClient& WorkerClient::operator=(WorkerClient&&) noexcept = default;
WorkerClient::~WorkerClient() = default;

std::optional<std::string> WorkerClient::worker_id() const {
  if (!worker_) return std::nullopt;
  return worker_->id;
}

std::optional<pid_t> WorkerClient::worker_pid() const {
  if (!worker_) return std::nullopt;
  return worker_->child.pid();
}

void WorkerClient::drop_worker() {
  // Destroying the child kills it; the process layer reaps it.
  worker_.reset();
}

async::Task<Outcome> WorkerClient::exchange(Query query) {
  const bool action = pelm_accessibility::uiql::is_action(query.op);
  if (action && !allow_actions_) {
    co_return QueryError::create("permission_denied", "UIQL action requires the input grant");
  }
  const auto deadline = async::Clock::now() + options_.timeout;

  auto body = pelm_accessibility::uiql::write_query(query);
  if (!body || body->size() > kMaxRequestFrame) {
    drop_worker();
    co_return failure_outcome(Failure::Transport, action);
  }

  if (worker_ && options_.now() - worker_->started_at > options_.max_age) drop_worker();

  if (!worker_) {
    const std::uint64_t generation = GENERATION.fetch_add(1);
    const std::string id =
        format_worker_id(static_cast<std::uint32_t>(::getpid()), realtime_ns(), generation);
    process::Command cmd(executable_);
    cmd.args(base_args_).arg("--uiql-worker").arg(id);
    if (allow_actions_) cmd.arg("--uiql-actions");
    cmd.stdin_mode(process::Stdio::Pipe)
        .stdout_mode(process::Stdio::Pipe)
        .stderr_mode(process::Stdio::Pipe);
    auto spawned = process::Child::spawn(cmd);
    if (!spawned) co_return failure_outcome(Failure::Transport, action);
    forward_worker_log(spawned->take_stderr(), id);
    const async::Executor ex = co_await async::current_executor;
    WorkerHandle w{std::move(*spawned), {}, {}, options_.now(), id};
    w.stdin_pipe = AsyncPipe::open(ex, w.child.take_stdin());
    w.stdout_pipe = AsyncPipe::open(ex, w.child.take_stdout());
    if (!w.stdin_pipe || !w.stdout_pipe) co_return failure_outcome(Failure::Transport, action);
    worker_.emplace(std::move(w));
  }

  auto talking = talk(*worker_, std::move(*body));
  auto answered = co_await async::timeout_at(deadline, std::move(talking));
  // A step stopped at the deadline may end as a failed read rather than as
  // cancelled; past the deadline it counts as the deadline either way.
  if (!answered || (!*answered && async::Clock::now() >= deadline)) {
    drop_worker();
    co_return failure_outcome(Failure::Deadline, action);
  }
  if (!*answered) {
    drop_worker();
    co_return failure_outcome(Failure::Transport, action);
  }
  Outcome outcome = std::move(**answered);
  if (const auto* e = std::get_if<QueryError>(&outcome)) {
    if (e->code == "provider_unavailable" || e->code == "unsupported_platform") drop_worker();
  }
  co_return outcome;
}

}  // namespace pelm_agent::uiql_worker
