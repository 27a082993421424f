#include "pelm-rmm/src/tasks/tasks.hpp"

#include <cctype>
#include <limits>

#include "pelm-base/src/async/task.hpp"
#include "pelm-base/src/json/record.hpp"
#include "pelm-base/src/log/log.hpp"
#include "pelm-base/src/text/utf8.hpp"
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

json::ReadResult read_time(const json::Value& v, std::optional<events::UtcTime>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_string()) return std::unexpected(json::invalid_type(v, "an RFC 3339 date and time"));
  auto t = parse_rfc3339(v.as_string());
  if (!t) return std::unexpected(json::invalid_value(v, "an RFC 3339 date and time"));
  out = *t;
  return {};
}

json::ReadResult read_sources(const json::Value& v, std::vector<std::string>& out) {
  const auto mismatch = [] {
    return json::custom_error("data did not match any variant of untagged enum Sources");
  };
  if (v.is_null()) return {};
  if (v.is_string()) {
    // A comma-separated list: pieces trimmed, empty ones dropped.
    const std::string_view s = v.as_string();
    std::size_t start = 0;
    while (start <= s.size()) {
      std::size_t comma = s.find(',', start);
      if (comma == std::string_view::npos) comma = s.size();
      const std::string_view piece =
          pelm_base::text::trim_unicode_whitespace(s.substr(start, comma - start));
      if (!piece.empty()) out.emplace_back(piece);
      start = comma + 1;
    }
    return {};
  }
  const json::Array* a = v.if_array();
  if (a == nullptr) return std::unexpected(mismatch());
  std::vector<std::string> items;
  for (const auto& item : *a) {
    if (!item.is_string()) return std::unexpected(mismatch());
    items.emplace_back(item.as_string());
  }
  out = std::move(items);
  return {};
}

int two(std::string_view s, std::size_t at) {
  if (at + 2 > s.size() || !std::isdigit(static_cast<unsigned char>(s[at])) ||
      !std::isdigit(static_cast<unsigned char>(s[at + 1]))) {
    return -1;
  }
  return (s[at] - '0') * 10 + (s[at + 1] - '0');
}

}  // namespace

TaskError TaskError::from(const json::Error& e) {
  std::string message = e.message;
  if (e.line != 0) {
    message += " at line " + std::to_string(e.line) + " column " + std::to_string(e.column);
  }
  return invalid_params(std::move(message));
}

TaskResult TaskError::into_result() && {
  switch (kind_) {
    case Kind::Report:
    case Kind::Action: {
      const auto& e = std::get<error::ReportError>(held_);
      switch (e.kind()) {
        case error::ReportError::Kind::PermissionDenied:
          return TaskResult::failed("permission_denied", e.text());
        case error::ReportError::Kind::Unsupported:
          return TaskResult::failed("unsupported_platform");
        default:
          return TaskResult::failed("platform_error", e.to_string());
      }
    }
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

std::optional<events::UtcTime> parse_rfc3339(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  if (s.size() < 20) return std::nullopt;
  for (std::size_t i : {0u, 1u, 2u, 3u}) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
  }
  const int year = std::stoi(std::string(s.substr(0, 4)));
  const int month = two(s, 5), day = two(s, 8), hour = two(s, 11), minute = two(s, 14),
            second = two(s, 17);
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      s[13] != ':' || s[16] != ':' || month < 1 || day < 1 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 60) {
    return std::nullopt;
  }
  std::size_t at = 19;
  std::int64_t nanos = 0;
  if (at < s.size() && s[at] == '.') {
    ++at;
    const std::size_t first = at;
    std::int64_t scale = 100000000;
    while (at < s.size() && std::isdigit(static_cast<unsigned char>(s[at]))) {
      nanos += (s[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == first) return std::nullopt;
  }
  if (at >= s.size()) return std::nullopt;
  int offset_minutes = 0;
  if (s[at] == 'Z' || s[at] == 'z') {
    ++at;
  } else if (s[at] == '+' || s[at] == '-') {
    const int oh = two(s, at + 1), om = two(s, at + 4);
    if (oh < 0 || om < 0 || oh > 23 || om > 59 || at + 6 > s.size() || s[at + 3] != ':') {
      return std::nullopt;
    }
    offset_minutes = (oh * 60 + om) * (s[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(year),
                                        std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok()) return std::nullopt;
  const std::chrono::sys_days days(ymd);
  // Computed wide: a nanosecond count only reaches from 1677 to 2262, and a
  // time beyond it is as far as the count goes (no entry is older or newer),
  // so that a query's bounds keep their meaning instead of wrapping.
  const __int128 total = (static_cast<__int128>(days.time_since_epoch().count()) * 86400 +
                          hour * 3600 + minute * 60 + std::min(second, 59) - offset_minutes * 60) *
                             1000000000 +
                         nanos;
  using Count = events::UtcTime::duration::rep;
  if (total > std::numeric_limits<Count>::max()) return events::UtcTime::max();
  if (total < std::numeric_limits<Count>::min()) return events::UtcTime::min();
  return events::UtcTime(std::chrono::nanoseconds(static_cast<Count>(total)));
}

std::expected<EventsListParams, TaskError> EventsListParams::read(const json::Value& params) {
  EventsListParams out;
  if (params.is_null()) return out;
  // The array form names every member, null for the absent ones.
  if (const json::Array* a = params.if_array(); a != nullptr && a->size() < 6) {
    return std::unexpected(
        TaskError::invalid_params("invalid length " + std::to_string(a->size()) +
                                  ", expected struct EventsListParams with 6 elements"));
  }
  json::RecordShape shape{.expecting = "struct EventsListParams",
                          .unknown = json::UnknownKeys::refuse};
  auto r = json::read_record(params, shape, [&](json::RecordReader& rr) {
    rr.optional_with("since", [&](const json::Value& v) { return read_time(v, out.since); });
    rr.optional_with("until", [&](const json::Value& v) { return read_time(v, out.until); });
    rr.optional("min_severity", out.min_severity);
    rr.optional_with("sources", [&](const json::Value& v) { return read_sources(v, out.sources); });
    rr.optional("keyword", out.keyword);
    rr.optional("limit", out.limit);
  });
  if (!r) return std::unexpected(TaskError::from(r.error()));
  return out;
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

std::expected<KillProcessParams, TaskError> KillProcessParams::read(const json::Value& params) {
  KillProcessParams out;
  if (params.is_null()) return out;
  // The array form needs at least the pid's place.
  if (const json::Array* a = params.if_array(); a != nullptr && a->empty()) {
    return std::unexpected(TaskError::invalid_params(
        "invalid length 0, expected struct KillProcessParams with 2 elements"));
  }
  // An absent or null force is false.
  json::RecordShape shape{.expecting = "struct KillProcessParams",
                          .unknown = json::UnknownKeys::refuse};
  auto r = json::read_record(params, shape, [&](json::RecordReader& rr) {
    rr.optional("pid", out.pid);
    rr.optional_with("force", [&](const json::Value& v) {
      if (v.is_null()) {
        out.force = false;
        return json::ReadResult{};
      }
      return json::read_value(v, out.force);
    });
  });
  if (!r) return std::unexpected(TaskError::from(r.error()));
  return out;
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
