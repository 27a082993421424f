// The agent's side of the UIQL worker: a long-lived child (this executable
// in its worker role) that runs one query at a time. The client starts it
// on first use, frames each query onto its standard input, reads the
// answer and, for screenshots, the image chunks from its standard output,
// checks every frame, recycles the worker once it is older than 300 s, and
// kills it on any failure. exchange() never fails as a call: every refusal,
// time-out and transport failure comes back as an error outcome, worded for
// the operator (for actions: the action may have run).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pelm-accessibility/src/uiql_query/query.hpp"
#include "pelm-agent/src/uiql/outcome.hpp"
#include "pelm-agent/src/uiql/worker_process.hpp"
#include "pelm-base/src/async/executor.hpp"
#include "pelm-base/src/process/process.hpp"

namespace pelm_agent::uiql_worker {

using pelm_accessibility::uiql::Query;
using uiql::Outcome;

inline constexpr std::size_t kMaxRequestFrame = 16384;
inline constexpr std::size_t kMaxResultFrame = 65536;
inline constexpr std::chrono::seconds kExchangeTimeout{10};
inline constexpr std::chrono::seconds kMaxWorkerAge{300};

// Spawns of UIQL workers in this process; each spawn takes the old value.
inline std::atomic<std::uint64_t> GENERATION{0};

// "<pid>-<realtime ns>-<generation>" in lower-case hexadecimal.
std::string format_worker_id(std::uint32_t pid, unsigned __int128 realtime_ns,
                             std::uint64_t generation);

struct WorkerHandle {
  pelm_base::process::Child child;
  AsyncPipe stdin_pipe;
  AsyncPipe stdout_pipe;
  std::chrono::steady_clock::time_point started_at;
  std::string id;
};

struct ClientOptions {
  std::chrono::steady_clock::duration timeout = kExchangeTimeout;
  std::chrono::steady_clock::duration max_age = kMaxWorkerAge;
  // The clock of the worker's age (tests move it on).
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
};

class WorkerClient {
 public:
  WorkerClient(std::string executable, std::vector<std::string> base_args, bool allow_actions,
               ClientOptions options = {});
  WorkerClient(WorkerClient&&) noexcept;
  WorkerClient& operator=(WorkerClient&&) noexcept;
  // Kills a running worker.
  ~WorkerClient();

  // Runs one query. Keep the client alive until the returned task ends.
  pelm_base::async::Task<Outcome> exchange(Query query);

  // The running worker's id, if one runs.
  std::optional<std::string> worker_id() const;
  std::optional<pid_t> worker_pid() const;
  bool allow_actions() const { return allow_actions_; }

 private:
  void drop_worker();

  std::optional<WorkerHandle> worker_;
  std::string executable_;
  std::vector<std::string> base_args_;
  bool allow_actions_ = false;
  ClientOptions options_;
};

}  // namespace pelm_agent::uiql_worker
