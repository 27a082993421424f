// The records of one RMM task, shared by the service and the worker: what to
// run (TaskKind), where (Context), with which parameters (TaskSpec), and how
// it ended (TaskResult).
//
//   auto kind = task_kind_from_wire("report.system");      // TaskKind::ReportSystem
//   TaskResult r = TaskResult::failed("invalid_kind", "unknown kind x");
//   json::Value body = r.to_value();   // {"status":"error","error":...,"message":...}
//
// The JSON trees that tasks carry (`params`, `payload`) are kept canonical:
// object members in ascending byte order of their names, a repeated name
// reduced to its last value (canonical_json), so that a tree is written the
// same way whatever order it was read or built in.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pelm-base/src/expected.hpp"
#include "pelm-base/src/json/error.hpp"
#include "pelm-base/src/json/record.hpp"
#include "pelm-base/src/json/value.hpp"

namespace pelm_rmm_proto {

namespace json = pelm_base::json;

// The 28 task kinds, in their fixed order (the order of every list that
// names them all). The last three are stream kinds.
enum class TaskKind : std::uint8_t {
  ReportSystem,
  ReportBattery,
  ReportDevices,
  ReportFirewall,
  ReportMemory,
  ReportNetwork,
  ReportPrinter,
  ReportProcessor,
  ReportStorage,
  ReportVideo,
  ReportAll,
  SwiApplications,
  SwiServices,
  PmonList,
  EventsList,
  ActionSleep,
  ActionKillProcess,
  ActionEmptyTrash,
  ActionRestart,
  ActionShutdown,
  ActionRestartPrompt,
  ActionShutdownPrompt,
  ActionLogout,
  ActionLockScreen,
  ShellExec,
  PmonWatch,
  EventsWatch,
  Term,
};

inline constexpr std::size_t kTaskKindCount = 28;

// Every kind, in order.
std::span<const TaskKind, kTaskKindCount> all_task_kinds();
// The wire string ("report.system", ..., "term"), also the display text.
std::string_view to_string(TaskKind kind);
// The kind whose wire string is exactly `text`.
std::optional<TaskKind> task_kind_from_wire(std::string_view text);
// pmon.watch, events.watch and term.
bool is_stream_kind(TaskKind kind);

// Reads a kind from a JSON string: "unknown variant `x`, expected one of
// `report.system`, ..." for another string, an invalid-type error for
// anything else.
json::ReadResult read_value(const json::Value& v, TaskKind& out);
// Writes the member "kind" with the wire string.
void serialize(TaskKind kind, json::Object& frame);

// Where a task runs: as root, or in an OS session (either member may be
// absent; which session that means is the supervisor's rule).
struct Context {
  enum class Type : std::uint8_t { Root, Session };
  Type type = Type::Root;
  std::optional<std::string> session_id;
  std::optional<std::string> session_generation;

  static Context root() { return Context{}; }
  static Context session(std::optional<std::string> id = std::nullopt,
                         std::optional<std::string> generation = std::nullopt) {
    return Context{Type::Session, std::move(id), std::move(generation)};
  }
  bool is_root() const { return type == Type::Root; }
  // "root" or "session".
  std::string_view type_name() const { return is_root() ? "root" : "session"; }

  // The context object: `type` first, then the session members that are
  // present.
  json::Value to_value() const;
  // Writes the member "context" with that object.
  void serialize(json::Object& frame) const;

  bool operator==(const Context&) const = default;
};

// A context value: null gives no context; otherwise an object with `type`
// "root" (other members ignored) or "session" (`session_id`,
// `session_generation`: strings, null or absent meaning none).
std::expected<std::optional<Context>, json::Error> read_context(const json::Value& v);

// One task: its kind, its parameters (null when none were given) and where
// it runs.
struct TaskSpec {
  TaskKind kind = TaskKind::ReportSystem;
  json::Value params;
  std::optional<Context> context;

  // Appends `kind`, `params` (only when not null) and `context` (only when
  // present) to a frame being written.
  void write_members(json::Object& frame) const;
};

// Declares the three members on a record reader (the top-level members of
// a task frame): `kind` required, `params` any value (null when missing),
// `context` optional.
void read_task_spec(json::RecordReader& r, TaskSpec& out);

enum class TaskStatus : std::uint8_t { Ok, Error };
// "ok", "error".
std::string_view to_string(TaskStatus status);
json::ReadResult read_value(const json::Value& v, TaskStatus& out);

struct TaskResult {
  TaskStatus status = TaskStatus::Ok;
  std::optional<json::Value> payload;
  std::optional<std::string> error;
  std::optional<std::string> message;

  static TaskResult ok(json::Value payload);
  // A failure with a code and, unless none is given, a message.
  static TaskResult failed(std::string code, std::optional<std::string> message = std::nullopt);

  bool is_ok() const { return status == TaskStatus::Ok; }

  // Appends `status`, then `payload`, `error` and `message` when present.
  void write_members(json::Object& out) const;
  // The result as an object of its own (the body of the result upload).
  json::Value to_value() const;

  bool operator==(const TaskResult&) const = default;
};

// Declares a result's members on a record reader (the top level of an
// rmm_result frame, or a result object).
void read_task_result(json::RecordReader& r, TaskResult& out);
// A result object.
std::expected<TaskResult, json::Error> read_task_result(const json::Value& v);

// The canonical form of a JSON tree: every object's members sorted by name
// in ascending byte order, a name given twice keeping its last value.
json::Value canonical_json(json::Value v);

}  // namespace pelm_rmm_proto
