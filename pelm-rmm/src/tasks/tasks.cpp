#include "pelm-rmm/src/tasks/tasks.hpp"

#include "pelm-base/src/async/task.hpp"
#include "pelm-base/src/log/log.hpp"
#include "pelm-rmm/src/actions/actions.hpp"
#include "pelm-rmm/src/pmon/pmon.hpp"
#include "pelm-rmm/src/reports/reports.hpp"
#include "pelm-rmm/src/swi/swi.hpp"

namespace pelm_rmm::tasks {

namespace async = pelm_base::async;
namespace log = pelm_base::log;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kReportsTarget = "pelm_rmm::reports";

// A report's and an action's failure answer alike.
template <class E>
TaskResult failure_result(const E& e) {
  switch (e.kind()) {
    case error::FailureKind::PermissionDenied:
      return TaskResult::failed("permission_denied", e.text());
    case error::FailureKind::Unsupported:
      return TaskResult::failed("unsupported_platform");
    default:
      return TaskResult::failed("platform_error", e.to_string());
  }
}

}  // namespace

TaskResult TaskError::into_result() && {
  switch (kind_) {
    case Kind::Report:
      return failure_result(std::get<error::ReportError>(held_));
    case Kind::Action:
      return failure_result(std::get<error::ActionError>(held_));
    case Kind::Shell: {
      const auto& e = std::get<shell::ShellError>(held_);
      switch (e.kind()) {
        case shell::ShellError::Kind::InvalidRequest:
          return TaskResult::failed("invalid_params", e.text());
        case shell::ShellError::Kind::Spawn:
          return TaskResult::failed(
              e.is_permission_denied() ? "permission_denied" : "platform_error", e.to_string());
        case shell::ShellError::Kind::Wait:
          return TaskResult::failed("platform_error", e.to_string());
      }
      break;
    }
    case Kind::InvalidParams:
      break;
  }
  return TaskResult::failed("invalid_params", std::get<std::string>(std::move(held_)));
}

std::expected<events::EventQuery, TaskError> EventsListParams::into_query() && {
  events::EventQuery q;
  if (!min_severity) {
    q.min_level = events::Severity::Warning;
  } else if (*min_severity == "any" || *min_severity == "all") {
    q.min_level.reset();
  } else if (auto level = events::parse_severity(*min_severity)) {
    q.min_level = *level;
  } else {
    return std::unexpected(TaskError::invalid_params("unknown severity: " + *min_severity));
  }
  q.sources = std::move(sources);
  q.keyword = std::move(keyword);
  q.since = since;
  q.until = until;
  q.limit = static_cast<std::size_t>(limit.value_or(50));
  return q;
}

void log_report_failure(std::string_view name, const error::ReportError& e) {
  PELM_WARN(kReportsTarget, "report failed", {"report", name},
            {"error", log::display(e.to_string())});
}

namespace {

Task<std::expected<json::Value, TaskError>> pmon_list(const json::Value& params) {
  auto view = pmon::PmonView::deserialize(params);
  if (!view) co_return std::unexpected(TaskError::from(view.error()));
  auto job = [v = std::move(*view)] { return pmon::snapshot_blocking(200ms, v); };
  auto snap = co_await async::run_blocking(job);
  if (!snap)
    co_return std::unexpected(
        TaskError::report(error::ReportError::join(snap.error().to_string())));
  if (!*snap) co_return std::unexpected(TaskError::report(std::move(snap->error())));
  auto payload = pmon::write_process_list(**snap);
  if (!payload) co_return std::unexpected(TaskError::from(payload.error()));
  co_return std::move(*payload);
}

Task<std::expected<json::Value, TaskError>> events_list(const json::Value& params) {
  auto read = EventsListParams::read(params);
  if (!read) co_return std::unexpected(std::move(read.error()));
  auto query = std::move(*read).into_query();
  if (!query) co_return std::unexpected(std::move(query.error()));
  auto job = [q = std::move(*query)] { return events::list_blocking(q); };
  auto records = co_await async::run_blocking(job);
  if (!records) {
    co_return std::unexpected(
        TaskError::report(error::ReportError::join(records.error().to_string())));
  }
  if (!*records) co_return std::unexpected(TaskError::report(std::move(records->error())));
  co_return json::Value(json::Object{{"events", events::write_event_list(**records)}});
}

// Runs an action's execute_blocking on the blocking pool; success answers {}.
template <class A>
Task<std::expected<json::Value, TaskError>> execute_action(A action) {
  auto job = [a = std::move(action)]() mutable { return std::move(a).execute_blocking(); };
  auto done = co_await async::run_blocking(job);
  if (!done) {
    co_return std::unexpected(
        TaskError::action(error::ActionError::join(done.error().to_string())));
  }
  if (!*done) co_return std::unexpected(TaskError::action(std::move(done->error())));
  co_return json::Value(json::Object{});
}

// Runs a software-inventory unit's collect_blocking on the blocking pool and
// writes its payload.
template <class U, class W>
Task<std::expected<json::Value, TaskError>> collect_unit(W write) {
  auto job = [] { return U::collect_blocking(); };
  auto unit = co_await async::run_blocking(job);
  if (!unit) {
    co_return std::unexpected(
        TaskError::report(error::ReportError::join(unit.error().to_string())));
  }
  if (!*unit) co_return std::unexpected(TaskError::report(std::move(unit->error())));
  co_return write(**unit);
}

Task<std::expected<json::Value, TaskError>> kill_process(const json::Value& params) {
  auto read = KillProcessParams::read(params);
  if (!read) co_return std::unexpected(std::move(read.error()));
  if (!read->pid)
    co_return std::unexpected(TaskError::invalid_params("action.kill_process requires pid"));
  if (*read->pid == 0 || *read->pid > 2147483647u) {
    co_return std::unexpected(TaskError::invalid_params(
        "pid " + std::to_string(*read->pid) + " is not a process id that can be signalled"));
  }
  actions::KillProcess action{.pid = *read->pid, .force = read->force};
  co_return co_await execute_action(std::move(action));
}

// A report kind: the collector on the blocking pool, then its writer.
template <reports::Report R>
Task<std::expected<json::Value, TaskError>> run_report() {
  auto record = co_await reports::collect_async<R>();
  if (!record) co_return std::unexpected(TaskError::report(std::move(record.error())));
  auto payload = record->to_json();
  if (!payload) co_return std::unexpected(TaskError::from(payload.error()));
  co_return std::move(*payload);
}

Task<std::expected<json::Value, TaskError>> report_all() {
  const reports::AllReports all = co_await reports::collect_all();
  auto payload = reports::write_all_reports(all);
  if (!payload) co_return std::unexpected(TaskError::from(payload.error()));
  co_return std::move(*payload);
}

Task<std::expected<json::Value, TaskError>> shell_exec(const json::Value& params) {
  auto read = shell::read_exec_params(params);
  if (!read) co_return std::unexpected(TaskError::from(read.error()));
  auto inv = shell::invocation(*read);
  if (!inv) co_return std::unexpected(TaskError::shell(std::move(inv.error())));
  auto out = co_await shell::execute(std::move(*inv));
  if (!out) co_return std::unexpected(TaskError::shell(std::move(out.error())));
  co_return std::move(*out);
}

}  // namespace

Task<std::expected<json::Value, TaskError>> run_query(TaskKind kind, const json::Value& params) {
  switch (kind) {
    case TaskKind::ReportSystem:
      co_return co_await run_report<reports::SystemReport>();
    case TaskKind::ReportBattery:
      co_return co_await run_report<reports::BatteryReport>();
    case TaskKind::ReportDevices:
      co_return co_await run_report<reports::DevicesReport>();
    case TaskKind::ReportFirewall:
      co_return co_await run_report<reports::FirewallReport>();
    case TaskKind::ReportMemory:
      co_return co_await run_report<reports::MemoryReport>();
    case TaskKind::ReportNetwork:
      co_return co_await run_report<reports::NetworkReport>();
    case TaskKind::ReportPrinter:
      co_return co_await run_report<reports::PrinterReport>();
    case TaskKind::ReportProcessor:
      co_return co_await run_report<reports::ProcessorReport>();
    case TaskKind::ReportStorage:
      co_return co_await run_report<reports::StorageReport>();
    case TaskKind::ReportVideo:
      co_return co_await run_report<reports::VideoReport>();
    case TaskKind::SwiApplications:
      co_return co_await collect_unit<swi::ApplicationsReport>(swi::write_applications);
    case TaskKind::SwiServices:
      co_return co_await collect_unit<swi::ServicesReport>(swi::write_services);
    case TaskKind::ReportAll:
      co_return co_await report_all();
    case TaskKind::PmonList:
      co_return co_await pmon_list(params);
    case TaskKind::EventsList:
      co_return co_await events_list(params);
    case TaskKind::ActionKillProcess:
      co_return co_await kill_process(params);
    case TaskKind::ActionSleep: {
      actions::Sleep action;
      co_return co_await execute_action(std::move(action));
    }
    case TaskKind::ActionEmptyTrash: {
      actions::EmptyTrash action;
      co_return co_await execute_action(std::move(action));
    }
    case TaskKind::ActionRestart: {
      actions::Restart action{.with_prompt = false};
      co_return co_await execute_action(std::move(action));
    }
    case TaskKind::ActionShutdown: {
      actions::Shutdown action{.with_prompt = false};
      co_return co_await execute_action(std::move(action));
    }
    case TaskKind::ActionRestartPrompt: {
      actions::Restart action{.with_prompt = true};
      co_return co_await execute_action(std::move(action));
    }
    case TaskKind::ActionShutdownPrompt: {
      actions::Shutdown action{.with_prompt = true};
      co_return co_await execute_action(std::move(action));
    }
    case TaskKind::ActionLogout: {
      actions::Logout action;
      co_return co_await execute_action(std::move(action));
    }
    case TaskKind::ActionLockScreen: {
      actions::LockScreen action;
      co_return co_await execute_action(std::move(action));
    }
    case TaskKind::ShellExec:
      co_return co_await shell_exec(params);
    case TaskKind::PmonWatch:
    case TaskKind::EventsWatch:
    case TaskKind::Term:
      break;
  }
  // The worker refuses stream kinds before it calls the executor.
  co_return std::unexpected(TaskError::invalid_params(std::string(pelm_rmm_proto::to_string(kind)) +
                                                      " is a stream kind"));
}

}  // namespace pelm_rmm::tasks
