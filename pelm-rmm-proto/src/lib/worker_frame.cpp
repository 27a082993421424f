#include "pelm-rmm-proto/src/lib/worker_frame.hpp"

#include <array>

#include "pelm-base/src/json/record.hpp"
#include "pelm-base/src/json/write.hpp"
#include "pelm-rmm-proto/src/framing/redact.hpp"

namespace pelm_rmm_proto {

namespace {

constexpr std::array<std::string_view, 5> kWorkerTypes = {
    "worker_hello", "rmm_result", "rmm_stream_attached", "rmm_sample", "rmm_event"};

json::Error plain(std::string message) {
  json::Error e;
  e.message = std::move(message);
  return e;
}

std::string expected_names() {
  std::string out = "one of ";
  for (std::size_t i = 0; i < kWorkerTypes.size(); ++i) {
    if (i) out += ", ";
    out += '`';
    out += kWorkerTypes[i];
    out += '`';
  }
  return out;
}

json::ReadResult read_status(const json::Value& v, std::string& out) {
  if (!v.is_string()) return std::unexpected(json::invalid_type(v, "a string"));
  const std::string_view s = v.as_string();
  if (s != "ok" && s != "error") {
    return std::unexpected(
        plain("unknown variant `" + std::string(s) + "`, expected `ok` or `error`"));
  }
  out = std::string(s);
  return {};
}

template <class F>
std::expected<void, json::Error> read_variant(const json::Value& body, std::string_view expecting,
                                              F&& fields) {
  json::RecordShape shape{.expecting = expecting, .array_form = false};
  auto r = json::read_record(body, shape, [&](json::RecordReader& rr) {
    std::string type;
    rr.required("type", type);
    fields(rr);
  });
  if (!r) return std::unexpected(framing::redact_values(std::move(r.error())));
  return {};
}

}  // namespace

std::string_view WorkerFrame::type() const { return kWorkerTypes[v_.index()]; }

std::string WorkerFrame::debug_rendering() const {
  switch (v_.index()) {
    case 0:
      return "WorkerHello { protocol_version, task_id }";
    case 1:
      return "RmmResult { task_id, result }";
    case 2:
      return "RmmStreamAttached { task_id }";
    case 3:
      return "RmmSample { task_id, sample }";
    default:
      return "RmmEvent { task_id, event }";
  }
}

std::expected<WorkerFrame, json::Error> read_worker_frame(const json::Value& body) {
  const json::Object* obj = body.if_object();
  if (obj == nullptr) {
    return std::unexpected(
        framing::redact_values(json::invalid_type(body, "internally tagged enum WorkerFrame")));
  }
  const std::size_t tags = obj->count("type");
  if (tags == 0) return std::unexpected(plain("missing field `type`"));
  if (tags > 1) return std::unexpected(plain("duplicate field `type`"));
  const json::Value* tag = obj->find("type");
  if (!tag->is_string()) {
    return std::unexpected(framing::redact_values(json::invalid_type(*tag, "variant identifier")));
  }
  const std::string_view type = tag->as_string();
  if (type == "worker_hello") {
    WorkerHello h;
    auto r = read_variant(body, "struct variant WorkerFrame::WorkerHello", [&](auto& rr) {
      rr.required("protocol_version", h.protocol_version);
      rr.required("task_id", h.task_id);
    });
    if (!r) return std::unexpected(r.error());
    return WorkerFrame(std::move(h));
  }
  if (type == "rmm_result") {
    RmmResult res;
    auto r = read_variant(body, "struct variant WorkerFrame::RmmResult", [&](auto& rr) {
      rr.required("task_id", res.task_id);
      rr.required_with("status",
                       [&](const json::Value& v) { return read_status(v, res.result.status); });
      rr.optional_with("payload", [&](const json::Value& v) -> json::ReadResult {
        if (v.is_null()) {
          res.result.payload.reset();
        } else {
          res.result.payload = v;
        }
        return {};
      });
      rr.optional("error", res.result.error);
      rr.optional("message", res.result.message);
    });
    if (!r) return std::unexpected(r.error());
    return WorkerFrame(std::move(res));
  }
  if (type == "rmm_stream_attached") {
    RmmStreamAttached a;
    auto r = read_variant(body, "struct variant WorkerFrame::RmmStreamAttached",
                          [&](auto& rr) { rr.required("task_id", a.task_id); });
    if (!r) return std::unexpected(r.error());
    return WorkerFrame(std::move(a));
  }
  if (type == "rmm_sample" || type == "rmm_event") {
    const bool sample = type == "rmm_sample";
    std::string task_id;
    json::Value inner;
    auto r = read_variant(
        body,
        sample ? "struct variant WorkerFrame::RmmSample" : "struct variant WorkerFrame::RmmEvent",
        [&](auto& rr) {
          rr.required("task_id", task_id);
          rr.required_with(sample ? "sample" : "event",
                           [&](const json::Value& v) -> json::ReadResult {
                             if (!v.is_object())
                               return std::unexpected(json::invalid_type(v, "a map"));
                             inner = v;
                             return {};
                           });
        });
    if (!r) return std::unexpected(r.error());
    if (sample) return WorkerFrame(RmmSample{std::move(task_id), std::move(inner)});
    return WorkerFrame(RmmEvent{std::move(task_id), std::move(inner)});
  }
  return std::unexpected(
      plain("unknown variant `" + std::string(type) + "`, expected " + expected_names()));
}

ServiceFrame::ServiceFrame(Variant variant, std::string task_id, json::Object rest)
    : variant_(variant), task_id_(std::move(task_id)), rest_(std::move(rest)) {}

std::string_view ServiceFrame::type() const {
  switch (variant_) {
    case Variant::RmmTask:
      return "rmm_task";
    case Variant::RmmStreamTask:
      return "rmm_stream_task";
    case Variant::RmmTelemetryTask:
      return "rmm_telemetry_task";
  }
  return "rmm_task";
}

std::expected<std::string, json::Error> ServiceFrame::serialize() const {
  json::Object o;
  o.reserve(rest_.size() + 2);
  o.push_back("type", json::Value(type()));
  o.push_back("task_id", json::Value(task_id_));
  for (const auto& m : rest_) o.push_back(std::string_view(m.key), m.value);
  return json::write(json::Value(std::move(o)));
}

std::string ServiceFrame::debug_rendering() const {
  std::string out;
  switch (variant_) {
    case Variant::RmmTask:
      out = "RmmTask";
      break;
    case Variant::RmmStreamTask:
      out = "RmmStreamTask";
      break;
    case Variant::RmmTelemetryTask:
      out = "RmmTelemetryTask";
      break;
  }
  out += " { task_id";
  for (const auto& m : rest_) {
    out += ", ";
    out += std::string_view(m.key);
  }
  out += " }";
  return out;
}

}  // namespace pelm_rmm_proto
