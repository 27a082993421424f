#include "pelm-agent/src/uiql/outcome.hpp"

#include "pelm-base/src/json/parse.hpp"
#include "pelm-base/src/json/record.hpp"

namespace pelm_agent::uiql {

namespace json = pelm_base::json;

namespace {

const json::RecordShape kLenient{.expecting = "a record", .unknown = json::UnknownKeys::skip};

json::ReadResult read_op(const json::Value& v, Op& out) {
  auto op = pelm_accessibility::uiql::op_from_name(v.as_string());
  if (!v.is_string() || !op) return std::unexpected(json::invalid_value(v, "an operation name"));
  out = *op;
  return {};
}

json::ReadResult read_source(const json::Value& v, Source& out) {
  if (v.as_string() == "window" && v.is_string()) {
    out = Source::Window;
  } else if (v.as_string() == "desktop_crop") {
    out = Source::DesktopCrop;
  } else {
    return std::unexpected(json::invalid_value(v, "an image source"));
  }
  return {};
}

json::ReadResult read_rect(const json::Value& v, quarl_core::element::Rect& out) {
  return json::read_record(v, kLenient, [&](json::RecordReader& r) {
    r.required("x", out.x);
    r.required("y", out.y);
    r.required("width", out.width);
    r.required("height", out.height);
  });
}

json::ReadResult read_bounds(const json::Value& v, CaptureBounds& out) {
  return json::read_record(v, kLenient, [&](json::RecordReader& r) {
    r.required("x", out.x);
    r.required("y", out.y);
    r.required("width", out.width);
    r.required("height", out.height);
  });
}

json::ReadResult read_descriptor(const json::Value& v, ImageDescriptor& out) {
  auto read = pelm_accessibility::uiql::read_image_info(v);
  if (!read) return std::unexpected(std::move(read.error()));
  out = std::move(*read);
  return {};
}

json::ReadResult read_query_result(const json::Value& v, QueryResult& out) {
  return json::read_record(v, kLenient, [&](json::RecordReader& r) {
    r.required("epoch", out.epoch);
    r.required("observation", out.observation);
    r.required("started_at_ms", out.started_at_ms);
    r.required("finished_at_ms", out.finished_at_ms);
    r.required("coordinate_space", out.coordinate_space);
    r.optional("scope", out.scope);
    r.required("items", out.items);
    r.required("complete", out.complete);
    r.optional("limit_reason", out.limit_reason);
    r.required("visited", out.visited);
  });
}

json::ReadResult read_image_result(const json::Value& v, ImageResult& out) {
  return json::read_record(v, kLenient, [&](json::RecordReader& r) {
    r.required("kind", out.kind);
    r.required("epoch", out.epoch);
    r.required("observation", out.observation);
    r.required("ref", out.ref);
    r.required_with("source", [&](const json::Value& x) { return read_source(x, out.source); });
    r.required("started_at_ms", out.started_at_ms);
    r.required("finished_at_ms", out.finished_at_ms);
    r.required_with("window_bounds",
                    [&](const json::Value& x) { return read_rect(x, out.window_bounds); });
    r.required_with("capture_bounds",
                    [&](const json::Value& x) { return read_bounds(x, out.capture_bounds); });
    r.required("coordinate_space", out.coordinate_space);
    r.required("mapping", out.mapping);
    r.required("content_freshness", out.content_freshness);
    r.required("redaction", out.redaction);
    r.required_with("image", [&](const json::Value& x) { return read_descriptor(x, out.image); });
  });
}

json::ReadResult read_action_result(const json::Value& v, ActionResult& out) {
  return json::read_record(v, kLenient, [&](json::RecordReader& r) {
    r.required("kind", out.kind);
    r.required("epoch", out.epoch);
    r.required("observation", out.observation);
    r.required("ref", out.ref);
    r.required_with("op", [&](const json::Value& x) { return read_op(x, out.op); });
    r.required("completed", out.completed);
    r.required("started_at_ms", out.started_at_ms);
    r.required("finished_at_ms", out.finished_at_ms);
  });
}

json::ReadResult read_error(const json::Value& v, QueryError& out) {
  return json::read_record(v, kLenient, [&](json::RecordReader& r) {
    r.required("code", out.code);
    r.required("message", out.message);
  });
}

// `record` starts blank: nothing reads as sent that the worker did not send.
template <class T, class F>
std::optional<Outcome> try_variant(const json::Value* member, T record, F read) {
  if (member == nullptr) return std::nullopt;
  if (!read(*member, record)) return std::nullopt;
  return Outcome(std::in_place_type<T>, std::move(record));
}

json::Value opt_text(const std::optional<std::string>& s) {
  return s ? json::Value(*s) : json::Value(nullptr);
}

json::Value result_value(const QueryResult& r) {
  return json::Object{{"complete", r.complete},
                      {"coordinate_space", r.coordinate_space},
                      {"epoch", r.epoch},
                      {"finished_at_ms", r.finished_at_ms},
                      {"items", r.items},
                      {"limit_reason", opt_text(r.limit_reason)},
                      {"observation", r.observation},
                      {"scope", opt_text(r.scope)},
                      {"started_at_ms", r.started_at_ms},
                      {"visited", r.visited}};
}

json::Value result_value(const ActionResult& r) {
  return json::Object{{"completed", r.completed},
                      {"epoch", r.epoch},
                      {"finished_at_ms", r.finished_at_ms},
                      {"kind", r.kind},
                      {"observation", r.observation},
                      {"op", pelm_accessibility::uiql::to_string(r.op)},
                      {"ref", r.ref},
                      {"started_at_ms", r.started_at_ms}};
}

json::Value result_value(const ImageResult& r) {
  const auto& b = r.capture_bounds;
  const auto& w = r.window_bounds;
  return json::Object{
      {"capture_bounds",
       json::Object{{"height", b.height}, {"width", b.width}, {"x", b.x}, {"y", b.y}}},
      {"content_freshness", r.content_freshness},
      {"coordinate_space", r.coordinate_space},
      {"epoch", r.epoch},
      {"finished_at_ms", r.finished_at_ms},
      {"image", descriptor_value(r.image)},
      {"kind", r.kind},
      {"mapping", r.mapping},
      {"observation", r.observation},
      {"redaction", r.redaction},
      {"ref", r.ref},
      {"source", pelm_accessibility::uiql::to_string(r.source)},
      {"started_at_ms", r.started_at_ms},
      {"window_bounds",
       json::Object{{"height", w.height}, {"width", w.width}, {"x", w.x}, {"y", w.y}}}};
}

}  // namespace

std::optional<Outcome> decode_outcome(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  const json::Object* o = parsed->if_object();
  if (o == nullptr) return std::nullopt;
  const json::Value* result = o->find("result");
  const json::Value* error = o->find("error");
  if (auto r = try_variant(result, QueryResult::blank(), read_query_result)) return r;
  if (auto r = try_variant(result, ImageResult::blank(), read_image_result)) return r;
  if (auto r = try_variant(result, ActionResult::blank(), read_action_result)) return r;
  if (auto r = try_variant(error, QueryError{}, read_error)) return r;
  return std::nullopt;
}

json::Value descriptor_value(const ImageDescriptor& d) {
  return pelm_accessibility::uiql::image_info_value(d);
}

json::Value payload_value(const Outcome& outcome) {
  if (const auto* e = std::get_if<QueryError>(&outcome)) {
    return json::Object{{"error", json::Object{{"code", e->code}, {"message", e->message}}}};
  }
  json::Value record = std::visit(
      [](const auto& r) -> json::Value {
        if constexpr (std::is_same_v<std::decay_t<decltype(r)>, QueryError>) {
          return nullptr;
        } else {
          return result_value(r);
        }
      },
      outcome);
  return json::Object{{"result", std::move(record)}};
}

}  // namespace pelm_agent::uiql
