// One machine-tree snapshot, taken by a short-lived child: the program's
// own executable in snapshot-worker mode, fed the options on its standard
// input and bounded in time, so that a hung accessibility provider costs a
// killed child and an error text, never a hung agent.
//
//   auto run = co_await machine_tree::run_snapshot_worker(id, json::Object{});
//   if (run.snapshot) send(*run.snapshot); else send_error(run.error);
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "pelm-accessibility/src/snapshot/snapshot.hpp"
#include "pelm-base/src/async/executor.hpp"
#include "pelm-base/src/expected.hpp"
#include "pelm-base/src/json/error.hpp"
#include "pelm-base/src/json/value.hpp"

namespace pelm_agent::machine_tree {

inline constexpr std::chrono::seconds kSnapshotTimeout{10};
inline constexpr std::size_t kMaxSnapshotBytes = 786432;
inline constexpr std::size_t kMaxStderrChars = 512;
inline constexpr std::string_view kWorkerFlag = "--machine-tree-worker";
inline constexpr std::string_view kTimeoutText =
    "Accessibility provider timed out; refresh to retry";

// What a refresh may ask of the snapshot, and its reader: the worker's own
// (an object, or an array of the three values in order), so that both ends
// of the pipe take the same options.
using pelm_accessibility::read_snapshot_options_value;
using pelm_accessibility::SnapshotOptions;

// The text the worker reads on its standard input: `options` compact, with
// object members in ascending byte order.
std::string write_snapshot_options(const pelm_base::json::Value& options);

struct SnapshotRun {
  std::string request_id;
  // The parsed snapshot, or the error text in `error`.
  std::optional<pelm_base::json::Value> snapshot;
  std::string error;
};

struct SnapshotRunnerOptions {
  // From just before the start of the child until its exit is collected.
  std::chrono::steady_clock::duration timeout = kSnapshotTimeout;
};

// Runs one snapshot worker. Never fails as a call; abandoning the task kills
// a running child (which the process layer reaps).
pelm_base::async::Task<SnapshotRun> run_snapshot_worker(std::string request_id,
                                                        pelm_base::json::Value options,
                                                        SnapshotRunnerOptions runner = {});

// The error text of a failed worker: the first 512 characters of its
// standard error, ill-formed UTF-8 replaced by U+FFFD, not trimmed.
std::string stderr_error_text(std::string_view stderr_bytes);

}  // namespace pelm_agent::machine_tree
