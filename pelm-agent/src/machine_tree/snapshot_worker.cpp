#include "pelm-agent/src/machine_tree/snapshot_worker.hpp"

#include <utility>

#include "pelm-agent/src/uiql/json_out.hpp"
#include "pelm-agent/src/uiql/worker_process.hpp"
#include "pelm-base/src/json/parse.hpp"
#include "pelm-base/src/json/record.hpp"
#include "pelm-base/src/process/process.hpp"
#include "pelm-base/src/process/process_async.hpp"
#include "pelm-base/src/text/utf8.hpp"

namespace pelm_agent::machine_tree {

namespace json = pelm_base::json;
namespace async = pelm_base::async;
namespace process = pelm_base::process;

std::string write_snapshot_options(const json::Value& options) {
  return uiql::write_sorted(options);
}

std::string stderr_error_text(std::string_view stderr_bytes) {
  const std::string text = pelm_base::text::to_utf8_lossy(stderr_bytes);
  return std::string(pelm_base::text::utf8_first_chars(text, kMaxStderrChars));
}

namespace {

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
  // The limit counts from before the spawn. Output beyond one byte over the
  // snapshot limit is read and dropped, so the child never stalls.
  cmd.stdin_bytes(write_snapshot_options(options))
      .capture_limit(kMaxSnapshotBytes + 1)
      .deadline(std::chrono::steady_clock::now() + runner.timeout);
  auto ran = co_await process::run_async(std::move(cmd));
  if (!ran) co_return failed(std::move(request_id), "snapshot worker: " + ran.error().to_string());
  const process::Output& c = *ran;
  if (c.timed_out) co_return failed(std::move(request_id), std::string(kTimeoutText));
  if (!c.status.success()) {
    co_return failed(std::move(request_id), stderr_error_text(c.err));
  }
  if (c.out_truncated || c.out.size() > kMaxSnapshotBytes) {
    co_return failed(std::move(request_id), "snapshot exceeds byte limit");
  }
  auto parsed = json::parse(c.out);
  if (!parsed) {
    co_return failed(std::move(request_id), "invalid snapshot: " + parsed.error().to_string());
  }
  SnapshotRun r;
  r.request_id = std::move(request_id);
  r.snapshot = std::move(*parsed);
  co_return r;
}

}  // namespace pelm_agent::machine_tree
