// The RMM worker process: the program's executable started with the role
// argument "worker" runs exactly one task for the machine service.
//
//   zedeviv worker --service-endpoint /var/run/zedeviv/agent-v1.sock --task-id <uuid>
//
// worker::run installs the panic policy (an exception escaping any task or
// thread aborts the process) and the standard-error log (filter from
// PELM_LOG, default "info"), parses the command line ("pelm-rmm-worker"),
// starts the runtime and serves the task. Exit status: 0 when the task is
// done (an error result counts as done), 1 when the worker failed (logged
// once as "worker failed" with the error's chain), 2 for a command-line
// error (0 for --help and --version).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "pelm-base/src/async/task.hpp"
#include "pelm-base/src/expected.hpp"
#include "pelm-rmm/src/worker_ipc/worker_ipc.hpp"

namespace pelm_rmm::worker {

inline constexpr std::string_view kCommandName = "pelm-rmm-worker";
inline constexpr std::string_view kFilterVariable = "PELM_LOG";

struct Cli {
  std::string service_endpoint;
  std::string task_id;
  bool operator==(const Cli&) const = default;
};

// What the command line asks when it is not a task: text for standard
// output (help, version; status 0) or standard error (an error; status 2).
struct CliExit {
  int status = 2;
  std::string text;
  bool to_stdout = false;
};

// Parses the arguments that followed "worker".
std::variant<Cli, CliExit> parse_cli(std::span<const std::string> args);

// Runs the worker to its end; the process's exit status.
std::uint8_t run(std::span<const std::string> args);

// Connects to the service's socket (one attempt) and serves the task.
pelm_base::async::Task<std::expected<void, worker_ipc::Failure>> connect_and_serve(Cli cli);

}  // namespace pelm_rmm::worker
