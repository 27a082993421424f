#include "pelm-rmm-proto/src/lib/task.hpp"

#include <algorithm>

namespace pelm_rmm_proto {

namespace {

constexpr std::array<TaskKind, kTaskKindCount> kKinds = {
    TaskKind::ReportSystem,        TaskKind::ReportBattery,
    TaskKind::ReportDevices,       TaskKind::ReportFirewall,
    TaskKind::ReportMemory,        TaskKind::ReportNetwork,
    TaskKind::ReportPrinter,       TaskKind::ReportProcessor,
    TaskKind::ReportStorage,       TaskKind::ReportVideo,
    TaskKind::ReportAll,           TaskKind::SwiApplications,
    TaskKind::SwiServices,         TaskKind::PmonList,
    TaskKind::EventsList,          TaskKind::ActionSleep,
    TaskKind::ActionKillProcess,   TaskKind::ActionEmptyTrash,
    TaskKind::ActionRestart,       TaskKind::ActionShutdown,
    TaskKind::ActionRestartPrompt, TaskKind::ActionShutdownPrompt,
    TaskKind::ActionLogout,        TaskKind::ActionLockScreen,
    TaskKind::ShellExec,           TaskKind::PmonWatch,
    TaskKind::EventsWatch,         TaskKind::Term,
};

constexpr std::array<std::string_view, kTaskKindCount> kWire = {
    "report.system",
    "report.battery",
    "report.devices",
    "report.firewall",
    "report.memory",
    "report.network",
    "report.printer",
    "report.processor",
    "report.storage",
    "report.video",
    "report.all",
    "swi.applications",
    "swi.services",
    "pmon.list",
    "events.list",
    "action.sleep",
    "action.kill_process",
    "action.empty_trash",
    "action.restart",
    "action.shutdown",
    "action.restart_prompt",
    "action.shutdown_prompt",
    "action.logout",
    "action.lock_screen",
    "shell.exec",
    "pmon.watch",
    "events.watch",
    "term",
};

std::string ticked(std::string_view s) {
  std::string out = "`";
  out.append(s);
  out.push_back('`');
  return out;
}

// serde's list of expected variants: "`a` or `b`", or "one of `a`, `b`, `c`".
std::string expected_variants(std::span<const std::string_view> names) {
  if (names.size() == 2) return ticked(names[0]) + " or " + ticked(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += ", ";
    out += ticked(names[i]);
  }
  return out;
}

json::Error unknown_variant(std::string_view got, std::span<const std::string_view> names) {
  return json::custom_error("unknown variant " + ticked(got) + ", expected " +
                            expected_variants(names));
}

json::ReadResult read_optional_string(const json::Value& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_string()) return std::unexpected(json::invalid_type(v, "a string"));
  out = std::string(v.as_string());
  return {};
}

}  // namespace

std::span<const TaskKind, kTaskKindCount> all_task_kinds() { return kKinds; }

std::string_view to_string(TaskKind kind) { return kWire[static_cast<std::size_t>(kind)]; }

std::optional<TaskKind> task_kind_from_wire(std::string_view text) {
  for (std::size_t i = 0; i < kWire.size(); ++i) {
    if (kWire[i] == text) return kKinds[i];
  }
  return std::nullopt;
}

bool is_stream_kind(TaskKind kind) {
  return kind == TaskKind::PmonWatch || kind == TaskKind::EventsWatch || kind == TaskKind::Term;
}

json::ReadResult read_value(const json::Value& v, TaskKind& out) {
  if (!v.is_string()) return std::unexpected(json::invalid_type(v, "variant identifier"));
  const auto kind = task_kind_from_wire(v.as_string());
  if (!kind) return std::unexpected(unknown_variant(v.as_string(), kWire));
  out = *kind;
  return {};
}

void serialize(TaskKind kind, json::Object& frame) {
  frame.push_back("kind", json::Value(to_string(kind)));
}

json::Value Context::to_value() const {
  json::Object o;
  o.push_back("type", json::Value(type_name()));
  if (type == Type::Session) {
    if (session_id) o.push_back("session_id", json::Value(*session_id));
    if (session_generation) o.push_back("session_generation", json::Value(*session_generation));
  }
  return json::Value(std::move(o));
}

void Context::serialize(json::Object& frame) const { frame.push_back("context", to_value()); }

std::expected<std::optional<Context>, json::Error> read_context(const json::Value& v) {
  if (v.is_null()) return std::optional<Context>();
  static constexpr std::array<std::string_view, 2> kTypes = {"root", "session"};
  const json::Object* o = v.if_object();
  if (o == nullptr) return std::unexpected(json::invalid_type(v, "internally tagged enum Context"));
  const std::size_t tags = o->count("type");
  if (tags == 0) return std::unexpected(json::custom_error("missing field `type`"));
  if (tags > 1) return std::unexpected(json::custom_error("duplicate field `type`"));
  const json::Value* tag = o->find("type");
  if (!tag->is_string()) return std::unexpected(json::invalid_type(*tag, "variant identifier"));
  if (tag->as_string() == "root") return std::optional<Context>(Context::root());
  if (tag->as_string() != "session") {
    return std::unexpected(unknown_variant(tag->as_string(), kTypes));
  }
  Context c = Context::session();
  json::RecordShape shape{.expecting = "struct variant Context::Session", .array_form = false};
  auto r = json::read_record(v, shape, [&](json::RecordReader& rr) {
    std::string ignored;
    rr.required("type", ignored);
    rr.optional_with("session_id",
                     [&](const json::Value& x) { return read_optional_string(x, c.session_id); });
    rr.optional_with("session_generation", [&](const json::Value& x) {
      return read_optional_string(x, c.session_generation);
    });
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return std::optional<Context>(std::move(c));
}

void TaskSpec::write_members(json::Object& frame) const {
  serialize(kind, frame);
  if (!params.is_null()) frame.push_back("params", params);
  if (context) context->serialize(frame);
}

void read_task_spec(json::RecordReader& r, TaskSpec& out) {
  r.required("kind", out.kind);
  r.optional_with("params", [&](const json::Value& v) -> json::ReadResult {
    out.params = canonical_json(v);
    return {};
  });
  r.optional_with("context", [&](const json::Value& v) -> json::ReadResult {
    auto c = read_context(v);
    if (!c) return std::unexpected(std::move(c.error()));
    out.context = std::move(*c);
    return {};
  });
}

std::string_view to_string(TaskStatus status) { return status == TaskStatus::Ok ? "ok" : "error"; }

json::ReadResult read_value(const json::Value& v, TaskStatus& out) {
  static constexpr std::array<std::string_view, 2> kNames = {"ok", "error"};
  if (!v.is_string()) return std::unexpected(json::invalid_type(v, "variant identifier"));
  if (v.as_string() == "ok") {
    out = TaskStatus::Ok;
  } else if (v.as_string() == "error") {
    out = TaskStatus::Error;
  } else {
    return std::unexpected(unknown_variant(v.as_string(), kNames));
  }
  return {};
}

TaskResult TaskResult::ok(json::Value payload) {
  TaskResult r;
  r.status = TaskStatus::Ok;
  r.payload = canonical_json(std::move(payload));
  return r;
}

TaskResult TaskResult::failed(std::string code, std::optional<std::string> message) {
  TaskResult r;
  r.status = TaskStatus::Error;
  r.error = std::move(code);
  r.message = std::move(message);
  return r;
}

void TaskResult::write_members(json::Object& out) const {
  out.push_back("status", json::Value(to_string(status)));
  if (payload) out.push_back("payload", *payload);
  if (error) out.push_back("error", json::Value(*error));
  if (message) out.push_back("message", json::Value(*message));
}

json::Value TaskResult::to_value() const {
  json::Object o;
  write_members(o);
  return json::Value(std::move(o));
}

void read_task_result(json::RecordReader& r, TaskResult& out) {
  r.required("status", out.status);
  r.optional_with("payload", [&](const json::Value& v) -> json::ReadResult {
    if (v.is_null()) {
      out.payload.reset();
    } else {
      out.payload = canonical_json(v);
    }
    return {};
  });
  r.optional_with("error",
                  [&](const json::Value& v) { return read_optional_string(v, out.error); });
  r.optional_with("message",
                  [&](const json::Value& v) { return read_optional_string(v, out.message); });
}

std::expected<TaskResult, json::Error> read_task_result(const json::Value& v) {
  TaskResult out;
  json::RecordShape shape{.expecting = "struct TaskResult", .array_form = false};
  auto r = json::read_record(v, shape, [&](json::RecordReader& rr) { read_task_result(rr, out); });
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

json::Value canonical_json(json::Value v) {
  if (json::Array* a = v.if_array()) {
    for (json::Value& item : *a) item = canonical_json(std::move(item));
    return v;
  }
  json::Object* o = v.if_object();
  if (o == nullptr) return v;
  auto& members = o->members();
  // Stable, so that of two members with the same name the later one stays
  // later; then keep the last of each run of equal names.
  std::stable_sort(members.begin(), members.end(),
                   [](const json::Member& a, const json::Member& b) {
                     return std::string_view(a.key) < std::string_view(b.key);
                   });
  json::Object out;
  out.reserve(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() &&
        std::string_view(members[i].key) == std::string_view(members[i + 1].key)) {
      continue;
    }
    out.push_back(
        json::Member(std::move(members[i].key), canonical_json(std::move(members[i].value))));
  }
  return json::Value(std::move(out));
}

}  // namespace pelm_rmm_proto
