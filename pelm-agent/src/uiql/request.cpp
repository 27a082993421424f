#include "pelm-agent/src/uiql/request.hpp"

#include "pelm-base/src/json/parse.hpp"
#include "pelm-base/src/json/record.hpp"

namespace pelm_agent::uiql {

namespace json = pelm_base::json;

std::expected<Request, json::Error> read_request(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  Request out;
  bool has_query = false;
  json::RecordShape shape{.expecting = "struct Request", .unknown = json::UnknownKeys::refuse};
  auto r = json::read_record(*parsed, shape, [&](json::RecordReader& rr) {
    rr.required("type", out.type);
    rr.required("protocol_version", out.protocol_version);
    rr.required("communication_attempt_id", out.communication_attempt_id);
    rr.required("request_id", out.request_id);
    // Any value, null included, is taken here; it is read as a Query later.
    rr.required_with("query", [&](const json::Value& v) {
      out.query = v;
      has_query = true;
      return json::ReadResult{};
    });
  });
  if (!r) return std::unexpected(std::move(r.error()));
  if (!has_query) return std::unexpected(json::custom_error("missing field `query`"));
  return out;
}

}  // namespace pelm_agent::uiql
