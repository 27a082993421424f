// The readers of the streams' parameters and of the pmon.watch view frames,
// apart from the streams so that they can be built on their own.
#include "pelm-base/src/json/parse.hpp"
#include "pelm-base/src/json/record.hpp"
#include "pelm-rmm/src/streams/streams.hpp"

namespace pelm_rmm::streams {

std::expected<PmonWatchParams, tasks::TaskError> PmonWatchParams::read(const json::Value& params) {
  PmonWatchParams out;
  if (params.is_null()) return out;
  json::RecordShape shape{.expecting = "struct PmonWatchParams",
                          .unknown = json::UnknownKeys::refuse};
  auto r = json::read_record(params, shape, [&](json::RecordReader& rr) {
    rr.optional("interval_ms", out.interval_ms);
    rr.optional("top", out.view.top);
    rr.optional_with("sort",
                     [&](const json::Value& v) { return pmon::read_view_sort(v, out.view.sort); });
    rr.optional("filter", out.view.filter);
    rr.optional("user", out.view.user);
    rr.optional("command_line", out.view.command_line);
  });
  if (!r) return std::unexpected(tasks::TaskError::from(r.error()));
  return out;
}

std::optional<pmon::PmonView> view_frame(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::nullopt;
  json::Object* o = v->if_object();
  if (o == nullptr) return std::nullopt;
  const json::Value* type = o->find("type");
  if (type == nullptr || type->as_string() != "view" || !type->is_string()) return std::nullopt;
  json::Object rest;
  for (auto& m : o->members()) {
    if (std::string_view(m.key) == "type") continue;
    rest.push_back(json::Member(std::move(m.key), std::move(m.value)));
  }
  auto view = pmon::PmonView::deserialize(json::Value(std::move(rest)));
  if (!view) return std::nullopt;
  return *view;
}

std::expected<TermParams, tasks::TaskError> TermParams::read(const json::Value& params) {
  TermParams out;
  if (params.is_null()) return out;
  json::RecordShape shape{.expecting = "struct TermParams", .unknown = json::UnknownKeys::refuse};
  auto r = json::read_record(params, shape, [&](json::RecordReader& rr) {
    rr.optional("shell", out.shell);
    rr.optional("cols", out.cols);
    rr.optional("rows", out.rows);
  });
  if (!r) return std::unexpected(tasks::TaskError::from(r.error()));
  return out;
}

}  // namespace pelm_rmm::streams
