// The session agent's half: its readers of the attempt control messages and
// the checks it applies to them, the clipboard policy's among them.
#include "pelm-rmm-proto/src/agent_link/attempt.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "pelm-rmm-proto/src/agent_link/identifier.hpp"
#include "pelm-rmm-proto/src/agent_link/read.hpp"

namespace pelm_rmm_proto::agent_link {

namespace json = pelm_base::json;
namespace wire = framing::wire;
using wire::into;

namespace {

constexpr std::uint64_t kMaxLeaseMs = 300000;

constexpr std::uint64_t kMaxTextBytes = 16777216;
constexpr std::uint64_t kMaxImageBytes = 67108864;
constexpr std::uint32_t kMaxFormats = 16;

bool known_format(std::string_view f) {
  return f == "text/plain;charset=utf-8" || f == "text/html;charset=utf-8" || f == "text/rtf" ||
         f == "image/png";
}

}  // namespace

json::ReadResult read_string_list(const json::Value& value, std::vector<std::string>& out) {
  return wire::read(value, out);
}

Read<TurnCredentials> read_turn_credentials(const json::Value& value) {
  static const json::RecordShape shape{.expecting = "struct TurnCredentials"};
  return detail::read_parsed<TurnCredentials>(
      value, shape, [](json::RecordReader& f, TurnCredentials& t) {
        f.optional_with("urls", [&](const json::Value& v) { return read_string_list(v, t.urls); });
        f.optional_with("username", into(t.username));
        f.optional_with("password", into(t.password));
        f.optional_with("credential", into(t.credential));
        f.optional_with("expires_at", into(t.expires_at));
      });
}

Read<StartAttempt> read_start_attempt(std::string_view text) {
  static const json::RecordShape shape{.expecting = "struct StartAttempt"};
  return detail::read_frame_text<StartAttempt>(
      text, shape, [](json::RecordReader& f, StartAttempt& m) {
        m.clipboard_policy = unset_clipboard_policy();
        detail::read_header(f, m.type, m.protocol_version);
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
        f.optional_with("clipboard_policy",
                        detail::nested(m.clipboard_policy, [](const json::Value& v) {
                          return read_clipboard_policy(v, unset_clipboard_policy());
                        }));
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
  return detail::read_frame_text<StopAttempt>(
      text, shape, [](json::RecordReader& f, StopAttempt& m) {
        detail::read_header(f, m.type, m.protocol_version);
        f.required_with("communication_attempt_id", into(m.communication_attempt_id));
        f.optional_with("reason", into(m.reason));
      });
}

Read<LeaseUpdate> read_lease_update(std::string_view text) {
  static const json::RecordShape shape{.expecting = "struct LeaseUpdate"};
  return detail::read_frame_text<LeaseUpdate>(
      text, shape, [](json::RecordReader& f, LeaseUpdate& m) {
        detail::read_header(f, m.type, m.protocol_version);
        f.required_with("communication_attempt_id", into(m.communication_attempt_id));
        f.required_with("backend_epoch", into(m.backend_epoch));
        f.required_with("lease_generation", into(m.lease_generation));
        f.required_with("lease_remaining_ms", into(m.lease_remaining_ms));
      });
}

Read<QuickGateResult> read_quick_gate_result(std::string_view text) {
  static const json::RecordShape shape{.expecting = "struct QuickGateResult"};
  return detail::read_frame_text<QuickGateResult>(
      text, shape, [](json::RecordReader& f, QuickGateResult& m) {
        detail::read_header(f, m.type, m.protocol_version);
        f.required_with("communication_attempt_id", into(m.communication_attempt_id));
        f.required_with("status", into(m.status));
      });
}

ClipboardPolicy unset_clipboard_policy() {
  ClipboardPolicy p;
  p.version = 0;
  p.direction.clear();
  p.max_text_bytes = 0;
  p.max_image_bytes = 0;
  p.max_formats = 0;
  p.initial_sync.clear();
  return p;
}

bool clipboard_attempt_policy_valid(const ClipboardPolicy& p,
                                    std::span<const std::string> granted_capabilities) {
  const bool granted = std::find(granted_capabilities.begin(), granted_capabilities.end(),
                                 "clipboard") != granted_capabilities.end();
  if (p.version != 1) return false;
  if (p.enabled != granted) return false;
  if (p.max_text_bytes < 1 || p.max_text_bytes > kMaxTextBytes) return false;
  if (p.max_image_bytes < 1 || p.max_image_bytes > kMaxImageBytes) return false;
  if (p.max_formats < 1 || p.max_formats > kMaxFormats) return false;
  if (p.formats.size() > p.max_formats) return false;
  if (p.auto_sync || p.initial_sync != "none") return false;
  for (std::size_t i = 0; i < p.formats.size(); ++i) {
    if (!known_format(p.formats[i])) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (p.formats[j] == p.formats[i]) return false;
    }
  }
  if (!p.enabled) return p.direction == "disabled" && p.formats.empty() && !p.files;
  const bool direction_ok = p.direction == "bidirectional" || p.direction == "client_to_agent" ||
                            p.direction == "agent_to_client";
  return direction_ok && (!p.formats.empty() || p.files);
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

}  // namespace pelm_rmm_proto::agent_link
