// The task executor of the worker: runs one query kind with its parameters
// and gives its payload or a task error, which becomes the failed result.
//
//   auto payload = co_await tasks::run_query(TaskKind::ShellExec, params);
//   TaskResult r = payload ? TaskResult::ok(*payload) : std::move(payload.error()).into_result();
//
// Collectors, inventories and system actions run as blocking-pool jobs. This
// build has the hardware and system reports (reports/, over the machine's
// /proc, /sys and /etc), the process list (from /proc), shell commands, the
// software inventory, the log list and the system actions; the firewall
// report has no source here and answers "unsupported_platform".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "pelm-base/src/async/task.hpp"
#include "pelm-base/src/expected.hpp"
#include "pelm-base/src/json/error.hpp"
#include "pelm-base/src/json/value.hpp"
#include "pelm-rmm-proto/src/lib/task.hpp"
#include "pelm-rmm/src/error/error.hpp"
#include "pelm-rmm/src/events/events.hpp"
#include "pelm-rmm/src/shell/shell.hpp"

namespace pelm_rmm::tasks {

namespace json = pelm_base::json;
using pelm_base::async::Task;
using pelm_rmm_proto::TaskKind;
using pelm_rmm_proto::TaskResult;

class TaskError {
 public:
  enum class Kind : std::uint8_t { Report, Action, Shell, InvalidParams };

  static TaskError report(error::ReportError e) { return TaskError(Kind::Report, std::move(e)); }
  static TaskError action(error::ActionError e) { return TaskError(Kind::Action, std::move(e)); }
  static TaskError shell(shell::ShellError e) { return TaskError(Kind::Shell, std::move(e)); }
  static TaskError invalid_params(std::string message) {
    return TaskError(Kind::InvalidParams, std::move(message));
  }
  // A JSON reader's error: its message, with " at line L column C" when it
  // carries a position.
  static TaskError from(const json::Error& e);

  Kind kind() const { return kind_; }
  // The failed result: status error, the code and (unless the platform
  // lacks the facility) a message.
  TaskResult into_result() &&;

 private:
  using Held = std::variant<error::ReportError, error::ActionError, shell::ShellError, std::string>;
  TaskError(Kind k, Held h) : kind_(k), held_(std::move(h)) {}
  Kind kind_;
  Held held_;
};

// The parameters of "events.list" and "events.watch".
struct EventsListParams {
  std::optional<events::UtcTime> since;
  std::optional<events::UtcTime> until;
  std::optional<std::string> min_severity;
  std::vector<std::string> sources;
  std::optional<std::string> keyword;
  std::optional<std::uint64_t> limit;

  // "struct EventsListParams"; null gives every member absent.
  static std::expected<EventsListParams, TaskError> read(const json::Value& params);
  std::expected<events::EventQuery, TaskError> into_query() &&;
};

// The parameters of "action.kill_process".
struct KillProcessParams {
  std::optional<std::uint32_t> pid;
  bool force = false;
  static std::expected<KillProcessParams, TaskError> read(const json::Value& params);
};

// An RFC 3339 date and time with its offset, as UTC.
std::optional<events::UtcTime> parse_rfc3339(std::string_view text);

// Runs one query kind (never a stream kind).
Task<std::expected<json::Value, TaskError>> run_query(TaskKind kind, const json::Value& params);

// The report's outcome, or none after a warning "report failed".
template <class T>
std::optional<T> warn_on_err(std::string_view name, std::expected<T, error::ReportError> outcome);
void log_report_failure(std::string_view name, const error::ReportError& e);
template <class T>
std::optional<T> warn_on_err(std::string_view name, std::expected<T, error::ReportError> outcome) {
  if (outcome) return std::move(*outcome);
  log_report_failure(name, outcome.error());
  return std::nullopt;
}

}  // namespace pelm_rmm::tasks
