#include "pelm-rmm-proto/src/lib/worker_frame.hpp"

#include <array>

#include "pelm-base/src/json/record.hpp"
#include "pelm-base/src/json/redact.hpp"
#include "pelm-base/src/json/write.hpp"

namespace pelm_rmm_proto {

namespace {

constexpr std::array<std::string_view, 5> kWorkerTypes = {
    "worker_hello", "rmm_result", "rmm_stream_attached", "rmm_sample", "rmm_event"};
constexpr std::array<std::string_view, 3> kServiceTypes = {"rmm_task", "rmm_stream_task",
                                                           "rmm_telemetry_task"};

std::string expected_names(std::span<const std::string_view> names) {
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

// Reads the tag of an internally tagged family: present once, a string.
std::expected<std::string_view, json::Error> read_tag(const json::Value& body,
                                                      std::string_view family) {
  const json::Object* obj = body.if_object();
  if (obj == nullptr) {
    return std::unexpected(json::redact_values(
        json::invalid_type(body, "internally tagged enum " + std::string(family))));
  }
  const std::size_t tags = obj->count("type");
  if (tags == 0) return std::unexpected(json::custom_error("missing field `type`"));
  if (tags > 1) return std::unexpected(json::custom_error("duplicate field `type`"));
  const json::Value* tag = obj->find("type");
  if (!tag->is_string()) {
    return std::unexpected(json::redact_values(json::invalid_type(*tag, "variant identifier")));
  }
  return tag->as_string();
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
  if (!r) return std::unexpected(json::redact_values(std::move(r.error())));
  return {};
}

json::Object frame_head(std::string_view type, const std::string& task_id) {
  json::Object o;
  o.reserve(10);
  o.push_back("type", json::Value(type));
  o.push_back("task_id", json::Value(task_id));
  return o;
}

}  // namespace

// ---- WorkerFrame --------------------------------------------------------------

std::string_view WorkerFrame::type() const { return kWorkerTypes[v_.index()]; }

const std::string& WorkerFrame::task_id() const {
  return std::visit([](const auto& f) -> const std::string& { return f.task_id; }, v_);
}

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

json::Value WorkerFrame::to_value() const {
  json::Object o = frame_head(type(), task_id());
  if (const auto* h = get_if<WorkerHello>()) {
    // protocol_version comes before task_id.
    json::Object hello;
    hello.push_back("type", json::Value(type()));
    hello.push_back("protocol_version", h->protocol_version);
    hello.push_back("task_id", json::Value(h->task_id));
    return json::Value(std::move(hello));
  }
  if (const auto* r = get_if<RmmResult>()) r->result.write_members(o);
  if (const auto* s = get_if<RmmSample>())
    o.push_back("sample", pelm_rmm_proto::to_value(s->sample));
  if (const auto* e = get_if<RmmEvent>()) o.push_back("event", pelm_rmm_proto::to_value(e->event));
  return json::Value(std::move(o));
}

std::expected<std::string, json::Error> WorkerFrame::serialize() const {
  std::string out;
  out.reserve(128);
  auto r = json::write(to_value(), out);
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

std::expected<WorkerFrame, json::Error> read_worker_frame(const json::Value& body) {
  auto tag = read_tag(body, "WorkerFrame");
  if (!tag) return std::unexpected(std::move(tag.error()));
  const std::string_view type = *tag;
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
      read_task_result(rr, res.result);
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
  if (type == "rmm_sample") {
    RmmSample s;
    auto r = read_variant(body, "struct variant WorkerFrame::RmmSample", [&](auto& rr) {
      rr.required("task_id", s.task_id);
      rr.required("sample", s.sample);
    });
    if (!r) return std::unexpected(r.error());
    return WorkerFrame(std::move(s));
  }
  if (type == "rmm_event") {
    RmmEvent e;
    auto r = read_variant(body, "struct variant WorkerFrame::RmmEvent", [&](auto& rr) {
      rr.required("task_id", e.task_id);
      rr.required("event", e.event);
    });
    if (!r) return std::unexpected(r.error());
    e.event.evidence = canonical_json(std::move(e.event.evidence));
    return WorkerFrame(std::move(e));
  }
  return std::unexpected(json::custom_error("unknown variant `" + std::string(type) +
                                            "`, expected " + expected_names(kWorkerTypes)));
}

// ---- ServiceFrame -------------------------------------------------------------

const std::string& ServiceFrame::task_id() const {
  return std::visit([](const auto& f) -> const std::string& { return f.task_id; }, f_);
}

std::string_view ServiceFrame::type() const { return kServiceTypes[f_.index()]; }

json::Value ServiceFrame::to_value() const {
  json::Object o = frame_head(type(), task_id());
  if (const auto* t = get_if<RmmTask>()) t->spec.write_members(o);
  if (const auto* s = get_if<RmmStreamTask>()) {
    s->spec.write_members(o);
    o.push_back("stream_id", json::Value(s->stream_id));
    o.push_back("backend_url", json::Value(s->backend_url));
    o.push_back("communication_channel_id", json::Value(s->communication_channel_id));
    o.push_back("ticket", json::Value(s->ticket));
    o.push_back("allow_insecure_ws", s->allow_insecure_ws);
  }
  if (const auto* t = get_if<RmmTelemetryTask>()) {
    o.push_back("interval_ms", t->interval_ms);
    o.push_back("detectors", pelm_rmm_proto::to_value(t->detectors));
  }
  return json::Value(std::move(o));
}

std::expected<std::string, json::Error> ServiceFrame::serialize() const {
  // The frame may carry the attach ticket: build it in a wiped buffer and
  // hand out a copy only of the finished text.
  json::String out;
  out.reserve(128);
  auto r = json::write(to_value(), out);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::string(out);
}

std::string ServiceFrame::debug_rendering() const {
  switch (variant()) {
    case Variant::RmmTask:
      return "RmmTask { task_id, kind, params, context }";
    case Variant::RmmStreamTask:
      return "RmmStreamTask { task_id, kind, params, context, stream_id, backend_url, "
             "communication_channel_id, ticket, allow_insecure_ws }";
    case Variant::RmmTelemetryTask:
      return "RmmTelemetryTask { task_id, interval_ms, detectors }";
  }
  return "RmmTask { task_id, kind, params, context }";
}

std::expected<ServiceFrame, json::Error> read_service_frame(const json::Value& body) {
  auto tag = read_tag(body, "ServiceFrame");
  if (!tag) return std::unexpected(std::move(tag.error()));
  const std::string_view type = *tag;
  if (type == "rmm_task") {
    RmmTask t;
    auto r = read_variant(body, "struct variant ServiceFrame::RmmTask", [&](auto& rr) {
      rr.required("task_id", t.task_id);
      read_task_spec(rr, t.spec);
    });
    if (!r) return std::unexpected(r.error());
    return ServiceFrame(std::move(t));
  }
  if (type == "rmm_stream_task") {
    RmmStreamTask s;
    auto r = read_variant(body, "struct variant ServiceFrame::RmmStreamTask", [&](auto& rr) {
      rr.required("task_id", s.task_id);
      read_task_spec(rr, s.spec);
      rr.required("stream_id", s.stream_id);
      rr.required("backend_url", s.backend_url);
      rr.required("communication_channel_id", s.communication_channel_id);
      rr.required("ticket", s.ticket);
      rr.optional("allow_insecure_ws", s.allow_insecure_ws);
    });
    if (!r) return std::unexpected(r.error());
    return ServiceFrame(std::move(s));
  }
  if (type == "rmm_telemetry_task") {
    RmmTelemetryTask t;
    auto r = read_variant(body, "struct variant ServiceFrame::RmmTelemetryTask", [&](auto& rr) {
      rr.required("task_id", t.task_id);
      rr.required("interval_ms", t.interval_ms);
      rr.optional("detectors", t.detectors);
    });
    if (!r) return std::unexpected(r.error());
    return ServiceFrame(std::move(t));
  }
  return std::unexpected(json::custom_error("unknown variant `" + std::string(type) +
                                            "`, expected " + expected_names(kServiceTypes)));
}

}  // namespace pelm_rmm_proto
