// The refresh request's reader, apart from the session so that it can be
// built without the channel.
#include "pelm-agent/src/machine_tree/session.hpp"
#include "pelm-base/src/json/parse.hpp"
#include "pelm-base/src/json/record.hpp"

namespace pelm_agent::machine_tree {

namespace json = pelm_base::json;

std::expected<Refresh, json::Error> read_refresh(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  Refresh out;
  json::RecordShape shape{.expecting = "struct Refresh", .unknown = json::UnknownKeys::refuse};
  auto r = json::read_record(*parsed, shape, [&](json::RecordReader& rr) {
    rr.required("type", out.type);
    rr.required("protocol_version", out.protocol_version);
    rr.required("request_id", out.request_id);
    rr.required("communication_attempt_id", out.communication_attempt_id);
    rr.optional("options", out.options);
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace pelm_agent::machine_tree
