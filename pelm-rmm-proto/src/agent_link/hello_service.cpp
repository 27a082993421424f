// The service's half: its reader of the hello and its bootstrap answer.
#include "pelm-rmm-proto/src/agent_link/hello.hpp"

#include "pelm-base/src/json/record.hpp"
#include "pelm-base/src/json/redact.hpp"
#include "pelm-base/src/json/write.hpp"

namespace pelm_rmm_proto::agent_link {

namespace json = pelm_base::json;
using json::redact_values;

std::expected<AgentHello, json::Error> read_agent_hello(const json::Value& body) {
  AgentHello out;
  auto r = json::read_record(body, {.expecting = "struct AgentHello"}, [&](json::RecordReader& rr) {
    rr.required("type", out.type);
    rr.required("protocol_version", out.protocol_version);
    rr.optional("build_id", out.build_id);
    rr.optional("capabilities", out.capabilities);
    rr.optional("refusal", out.refusal);
  });
  if (!r) return std::unexpected(redact_values(std::move(r.error())));
  return out;
}

std::string write_bootstrap_accepted(const BootstrapAccepted& record) {
  json::Object o{{"type", json::Value(record.type)},
                 {"protocol_version", json::Value(record.protocol_version)},
                 {"os_session_generation", json::Value(record.os_session_generation)}};
  auto text = json::write(json::Value(std::move(o)));
  // Only text that is not UTF-8 can fail; a generation always is.
  return text ? std::move(*text) : std::string();
}

}  // namespace pelm_rmm_proto::agent_link
