#include "pelm-agent/src/service_ipc/protocol/attempt.hpp"

#include <algorithm>
#include <utility>

#include "pelm-agent/src/service_ipc/protocol/identifier.hpp"
#include "pelm-rmm-proto/src/framing/wire_read.hpp"

namespace pelm_agent::service_ipc::protocol {

namespace json = pelm_base::json;
namespace wire = pelm_rmm_proto::framing::wire;
using wire::into;

namespace {

constexpr std::uint32_t kProtocolVersion = 3;
constexpr std::uint64_t kMaxLeaseMs = 300000;

template <class T, class F>
Read<T> read_text(std::string_view text, const json::RecordShape& shape, F&& fields) {
  auto value = wire::parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  T out;
  auto r = wire::read_record(*value, shape, [&](json::RecordReader& f) { fields(f, out); });
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

// Reads a nested record with its own reader into `out`.
template <class T, class Reader>
auto nested(T& out, Reader reader) {
  return [&out, reader](const json::Value& v) -> json::ReadResult {
    auto r = reader(v);
    if (!r) return std::unexpected(std::move(r.error()));
    out = std::move(*r);
    return {};
  };
}

}  // namespace

json::ReadResult read_string_list(const json::Value& value, std::vector<std::string>& out) {
  return wire::read(value, out);
}

Read<TurnCredentials> read_turn_credentials(const json::Value& value) {
  static const json::RecordShape shape{.expecting = "struct TurnCredentials"};
  TurnCredentials t;
  auto r = wire::read_record(value, shape, [&](json::RecordReader& f) {
    f.optional_with("urls", [&](const json::Value& v) { return read_string_list(v, t.urls); });
    f.optional_with("username", into(t.username));
    f.optional_with("password", into(t.password));
    f.optional_with("credential", into(t.credential));
    f.optional_with("expires_at", into(t.expires_at));
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return t;
}

Read<StartAttempt> read_start_attempt(std::string_view text) {
  static const json::RecordShape shape{.expecting = "struct StartAttempt"};
  return read_text<StartAttempt>(text, shape, [](json::RecordReader& f, StartAttempt& m) {
    f.required_with("type", into(m.type));
    f.required_with("protocol_version", into(m.protocol_version));
    f.required_with("service_connection_id", into(m.service_connection_id));
    f.required_with("communication_attempt_id", into(m.communication_attempt_id));
    f.optional_with("input_authority_id", into(m.input_authority_id));
    f.required_with("communication_channel_id", into(m.communication_channel_id));
    f.required_with("agent_instance_id", into(m.agent_instance_id));
    f.required_with("os_session_generation", into(m.os_session_generation));
    f.required_with("agent_attach_ticket", into(m.agent_attach_ticket));
    f.required_with("gateway_url", into(m.gateway_url));
    f.optional_with("granted_capabilities", [&](const json::Value& v) {
      return read_string_list(v, m.granted_capabilities);
    });
    f.optional_with("selected_codec", into(m.selected_codec));
    f.optional_with("clipboard_policy", nested(m.clipboard_policy, read_clipboard_policy));
    f.required_with("backend_epoch", into(m.backend_epoch));
    f.required_with("lease_generation", into(m.lease_generation));
    f.required_with("lease_remaining_ms", into(m.lease_remaining_ms));
    f.optional_with("agent_turn_service", [&](const json::Value& v) -> json::ReadResult {
      if (v.is_null()) {
        m.agent_turn_service.reset();
        return {};
      }
      auto t = read_turn_credentials(v);
      if (!t) return std::unexpected(std::move(t.error()));
      m.agent_turn_service = std::move(*t);
      return {};
    });
    f.optional_with("quick_gate", into(m.quick_gate));
  });
}

Read<StopAttempt> read_stop_attempt(std::string_view text) {
  static const json::RecordShape shape{.expecting = "struct StopAttempt"};
  return read_text<StopAttempt>(text, shape, [](json::RecordReader& f, StopAttempt& m) {
    f.required_with("type", into(m.type));
    f.required_with("protocol_version", into(m.protocol_version));
    f.required_with("communication_attempt_id", into(m.communication_attempt_id));
    f.optional_with("reason", into(m.reason));
  });
}

Read<LeaseUpdate> read_lease_update(std::string_view text) {
  static const json::RecordShape shape{.expecting = "struct LeaseUpdate"};
  return read_text<LeaseUpdate>(text, shape, [](json::RecordReader& f, LeaseUpdate& m) {
    f.required_with("type", into(m.type));
    f.required_with("protocol_version", into(m.protocol_version));
    f.required_with("communication_attempt_id", into(m.communication_attempt_id));
    f.required_with("backend_epoch", into(m.backend_epoch));
    f.required_with("lease_generation", into(m.lease_generation));
    f.required_with("lease_remaining_ms", into(m.lease_remaining_ms));
  });
}

Read<QuickGateResult> read_quick_gate_result(std::string_view text) {
  static const json::RecordShape shape{.expecting = "struct QuickGateResult"};
  return read_text<QuickGateResult>(text, shape, [](json::RecordReader& f, QuickGateResult& m) {
    f.required_with("type", into(m.type));
    f.required_with("protocol_version", into(m.protocol_version));
    f.required_with("communication_attempt_id", into(m.communication_attempt_id));
    f.required_with("status", into(m.status));
  });
}

bool start_attempt_identity_valid(const StartAttempt& m, std::string_view own_agent_instance_id,
                                  std::string_view own_os_session_generation) {
  return m.type == "start_attempt" && m.protocol_version == kProtocolVersion &&
         identifier_valid(m.service_connection_id) &&
         identifier_valid(m.communication_attempt_id) &&
         m.agent_instance_id == own_agent_instance_id &&
         m.os_session_generation == own_os_session_generation &&
         !m.communication_channel_id.empty() && !m.agent_attach_ticket.empty() &&
         !m.gateway_url.empty() && !m.backend_epoch.empty() && m.lease_generation != 0 &&
         m.lease_remaining_ms != 0;
}

std::optional<std::string_view> start_attempt_rejection(const StartAttempt& m,
                                                        std::string_view own_agent_instance_id,
                                                        std::string_view own_os_session_generation,
                                                        std::string_view own_role) {
  // Both tests are always evaluated; the policy's reason wins.
  const bool identity =
      start_attempt_identity_valid(m, own_agent_instance_id, own_os_session_generation);
  const bool policy = clipboard_attempt_policy_valid(m.clipboard_policy, m.granted_capabilities);
  if (!policy) return "invalid_clipboard_policy";
  if (!identity || own_role != "rc") return "agent_identity_or_role_mismatch";
  return std::nullopt;
}

bool stop_attempt_valid(const StopAttempt& m) {
  return m.type == "stop_attempt" && m.protocol_version == kProtocolVersion &&
         identifier_valid(m.communication_attempt_id);
}

bool lease_update_valid(const LeaseUpdate& m) {
  return m.type == "lease_update" && m.protocol_version == kProtocolVersion &&
         identifier_valid(m.communication_attempt_id) && !m.backend_epoch.empty() &&
         m.lease_generation != 0 && m.lease_remaining_ms != 0;
}

bool quick_gate_result_valid(const QuickGateResult& m) {
  return m.type == "quick_gate_result" && m.protocol_version == kProtocolVersion &&
         identifier_valid(m.communication_attempt_id) && !m.status.empty() &&
         m.status.size() <= 128;
}

std::chrono::milliseconds lease_extension(std::uint64_t lease_remaining_ms) {
  return std::chrono::milliseconds(std::min(lease_remaining_ms, kMaxLeaseMs));
}

}  // namespace pelm_agent::service_ipc::protocol
