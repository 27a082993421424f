#include "pelm-agent/src/machine_tree/snapshot_worker.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <span>
#include <utility>
#include <vector>

#include "pelm-agent/src/uiql/json_out.hpp"
#include "pelm-agent/src/uiql/worker_process.hpp"
#include "pelm-base/src/async/time.hpp"
#include "pelm-base/src/json/parse.hpp"
#include "pelm-base/src/json/record.hpp"
#include "pelm-base/src/process/process.hpp"
#include "pelm-base/src/text/utf8.hpp"

namespace pelm_agent::machine_tree {

namespace json = pelm_base::json;
namespace async = pelm_base::async;
namespace process = pelm_base::process;

std::expected<SnapshotOptions, json::Error> read_snapshot_options(const json::Value& value) {
  if (const auto* a = value.if_array(); a != nullptr && a->size() != 3) {
    return std::unexpected(json::custom_error("invalid length " + std::to_string(a->size()) +
                                              ", expected struct SnapshotOptions with 3 elements"));
  }
  SnapshotOptions out;
  json::RecordShape shape{.expecting = "struct SnapshotOptions",
                          .unknown = json::UnknownKeys::refuse};
  auto r = json::read_record(value, shape, [&](json::RecordReader& rr) {
    rr.optional("pid", out.pid);
    rr.optional("max_depth", out.max_depth);
    rr.optional("max_nodes", out.max_nodes);
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

std::string write_snapshot_options(const json::Value& options) {
  return uiql::write_sorted(options);
}

std::string stderr_error_text(std::string_view stderr_bytes) {
  const std::string text = pelm_base::text::to_utf8_lossy(stderr_bytes);
  std::size_t chars = 0;
  std::size_t i = 0;
  while (i < text.size() && chars < kMaxStderrChars) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    i += len;
    ++chars;
  }
  return text.substr(0, std::min(i, text.size()));
}

namespace {

// A stream read to its end; at most `keep` bytes are kept, the rest is read
// and dropped so that the child never stalls on a full pipe.
struct Drained {
  std::string bytes;
  std::size_t total = 0;
  std::string error;
};

async::Task<Drained> drain(AsyncPipe& pipe, std::size_t keep) {
  Drained d;
  std::vector<unsigned char> buf(65536);
  for (;;) {
    auto n = co_await pipe.read_some(std::span<unsigned char>(buf));
    if (!n) {
      d.error = std::move(n.error());
      break;
    }
    if (*n == 0) break;
    d.total += *n;
    if (d.bytes.size() < keep) {
      const std::size_t take = std::min(*n, keep - d.bytes.size());
      d.bytes.append(reinterpret_cast<const char*>(buf.data()), take);
    }
  }
  co_return d;
}

struct Collected {
  process::ExitStatus status{0};
  Drained out;
  Drained err;
};

async::Task<std::expected<Collected, std::string>> collect(process::Child& child, AsyncPipe& in,
                                                           AsyncPipe& out, AsyncPipe& err,
                                                           std::string input) {
  using namespace boost::asio::experimental::awaitable_operators;
  const auto* data = reinterpret_cast<const unsigned char*>(input.data());
  auto written = co_await write_all(in, std::span<const unsigned char>(data, input.size()));
  if (!written) co_return std::unexpected(std::move(written.error()));
  in.close();
  // Both streams at once, so that neither pipe can fill and stall the child.
  auto both = co_await (drain(out, kMaxSnapshotBytes + 1) && drain(err, 4 * kMaxStderrChars + 8));
  auto status = co_await child.wait_async();
  if (!status) co_return std::unexpected(status.error().to_string());
  Collected c;
  c.status = *status;
  c.out = std::move(std::get<0>(both));
  c.err = std::move(std::get<1>(both));
  co_return c;
}

SnapshotRun failed(std::string request_id, std::string text) {
  SnapshotRun r;
  r.request_id = std::move(request_id);
  r.error = std::move(text);
  return r;
}

}  // namespace

async::Task<SnapshotRun> run_snapshot_worker(std::string request_id, json::Value options,
                                             SnapshotRunnerOptions runner) {
  auto exe = current_executable();
  if (!exe) co_return failed(std::move(request_id), std::move(exe.error()));
  process::Command cmd(*exe);
  cmd.args(worker_base_args()).arg(std::string(kWorkerFlag));
  cmd.stdin_mode(process::Stdio::Pipe)
      .stdout_mode(process::Stdio::Pipe)
      .stderr_mode(process::Stdio::Pipe);

  const auto deadline = std::chrono::steady_clock::now() + runner.timeout;
  auto spawned = process::Child::spawn(cmd);
  if (!spawned) {
    co_return failed(std::move(request_id), "snapshot worker: " + spawned.error().to_string());
  }
  // Destroying the child before it was reaped kills it.
  process::Child child = std::move(*spawned);
  const async::Executor ex = co_await async::current_executor;
  AsyncPipe in = AsyncPipe::open(ex, child.take_stdin());
  AsyncPipe out = AsyncPipe::open(ex, child.take_stdout());
  AsyncPipe err = AsyncPipe::open(ex, child.take_stderr());
  if (!in) co_return failed(std::move(request_id), "snapshot worker stdin unavailable");

  std::string input = write_snapshot_options(options);
  auto body = collect(child, in, out, err, std::move(input));
  auto ended = co_await async::timeout_at(deadline, std::move(body));
  // A run stopped at the limit may end as a failed read rather than as
  // cancelled; past the limit it counts as the time-out either way.
  if (!ended || (!*ended && std::chrono::steady_clock::now() >= deadline)) {
    (void)child.kill();
    co_return failed(std::move(request_id), std::string(kTimeoutText));
  }
  if (!*ended) co_return failed(std::move(request_id), std::move(ended->error()));
  Collected& c = **ended;
  if (!c.status.success()) {
    co_return failed(std::move(request_id), stderr_error_text(c.err.bytes));
  }
  if (c.out.total > kMaxSnapshotBytes) {
    co_return failed(std::move(request_id), "snapshot exceeds byte limit");
  }
  auto parsed = json::parse(c.out.bytes);
  if (!parsed) {
    co_return failed(std::move(request_id), "invalid snapshot: " + parsed.error().to_string());
  }
  SnapshotRun r;
  r.request_id = std::move(request_id);
  r.snapshot = std::move(*parsed);
  co_return r;
}

}  // namespace pelm_agent::machine_tree
