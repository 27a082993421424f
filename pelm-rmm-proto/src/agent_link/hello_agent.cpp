// The agents' and windows' half: the hello they write, the bootstrap answer
// they read, the message-type peek.
#include "pelm-rmm-proto/src/agent_link/hello.hpp"

#include "pelm-base/src/json/parse.hpp"
#include "pelm-base/src/json/record.hpp"
#include "pelm-base/src/json/redact.hpp"
#include "pelm-base/src/json/write.hpp"

namespace pelm_rmm_proto::agent_link {

namespace json = pelm_base::json;
using json::redact_values;

std::string write_agent_hello(std::string_view type, std::uint32_t protocol_version,
                              std::string_view build_id, std::span<const std::string> capabilities,
                              std::string_view refusal) {
  json::Array caps;
  caps.reserve(capabilities.size());
  for (const auto& c : capabilities) caps.emplace_back(std::string_view(c));
  json::Object o{{"type", json::Value(type)},
                 {"protocol_version", json::Value(protocol_version)},
                 {"build_id", json::Value(build_id)},
                 {"capabilities", json::Value(std::move(caps))}};
  if (!refusal.empty()) o.push_back("refusal", json::Value(refusal));
  auto text = json::write(json::Value(std::move(o)));
  return text ? std::move(*text) : std::string();
}

std::expected<BootstrapAccepted, json::Error> read_bootstrap_accepted(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  BootstrapAccepted out;
  auto r =
      json::read_record(*v, {.expecting = "struct BootstrapAccepted"}, [&](json::RecordReader& rr) {
        rr.required("type", out.type);
        rr.required("protocol_version", out.protocol_version);
        rr.required("os_session_generation", out.os_session_generation);
      });
  if (!r) return std::unexpected(redact_values(std::move(r.error())));
  return out;
}

std::expected<std::string, json::Error> peek_message_type(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  std::string type;
  auto r = json::read_record(*v, {.expecting = "struct Header"},
                             [&](json::RecordReader& rr) { rr.required("type", type); });
  if (!r) return std::unexpected(redact_values(std::move(r.error())));
  return type;
}

}  // namespace pelm_rmm_proto::agent_link
