#include "pelm-service/src/protocol/agent_role.hpp"

#include "pelm-base/src/json/record.hpp"

namespace pelm_service::protocol {

bool agent_role_text_valid(std::string_view text) {
  if (text.empty() || text.size() > 32) return false;
  for (const char c : text) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

pelm_base::json::ReadResult read_value(const pelm_base::json::Value& v, AgentRole& out) {
  namespace json = pelm_base::json;
  if (!v.is_string()) {
    json::Error e;
    e.message =
        "invalid type: " + std::string(json::kind_name(v.kind())) + ", expected agent role string";
    return std::unexpected(e);
  }
  if (!agent_role_text_valid(v.as_string())) {
    return std::unexpected(
        json::custom_error("agent role must be lowercase ASCII and at most 32 bytes"));
  }
  out = AgentRole(std::string(v.as_string()));
  return {};
}

}  // namespace pelm_service::protocol
