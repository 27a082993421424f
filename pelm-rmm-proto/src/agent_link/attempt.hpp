// The attempt control messages that the service writes to a session agent
// of role "rc" (start_attempt, stop_attempt, lease_update and
// quick_gate_result), the session agent's readers of them and the checks it
// applies before acting on one; and the granted_capabilities fragment that
// start_attempt shares with the service's accept request to the backend.
//
// The service's writers return the compact JSON text of one frame body, keys
// in their fixed order, `type` and `protocol_version` 3 always first, in a
// buffer that is wiped when released (start_attempt carries the attach
// ticket and the relay password); they cannot fail. The agent's readers take
// the frame's text, accept any key order and the array form, skip unknown
// keys and refuse a repeated key; their errors never carry a value.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pelm-base/src/json/record.hpp"
#include "pelm-base/src/json/value.hpp"
#include "pelm-base/src/secret/secret.hpp"
#include "pelm-rmm-proto/src/agent_link/clipboard_policy.hpp"
#include "pelm-rmm-proto/src/agent_link/json_writer.hpp"
#include "pelm-rmm-proto/src/agent_link/link.hpp"

namespace pelm_rmm_proto::agent_link {

// The TURN relay data of an attempt (`agent_turn_service`), handed down by
// the backend and copied into start_attempt unchanged; every key optional
// when read.
struct TurnCredentials {
  std::vector<std::string> urls;
  std::string username;
  pelm_base::secret::SecretString password;
  std::optional<pelm_base::secret::SecretString> credential;
  // The backend's expiry stamp, passed through.
  std::int64_t expires_at = 0;
};

// Fields in the order of the array form, which puts gateway_url tenth; the
// service writes it third.
struct StartAttempt {
  std::string type = "start_attempt";
  std::uint32_t protocol_version = kProtocolVersion;
  std::string service_connection_id;
  std::string communication_attempt_id;
  // Empty when the connection has no input authority.
  std::string input_authority_id;
  std::string communication_channel_id;
  std::string agent_instance_id;
  std::string os_session_generation;
  pelm_base::secret::SecretString agent_attach_ticket;
  std::string gateway_url;
  std::vector<std::string> granted_capabilities;
  std::string selected_codec;
  // Read as the unset policy when absent.
  ClipboardPolicy clipboard_policy;
  std::string backend_epoch;
  std::uint64_t lease_generation = 0;
  std::uint64_t lease_remaining_ms = 0;
  // Written only when present; absent or null when read: none.
  std::optional<TurnCredentials> agent_turn_service;
  // Written only when true.
  bool quick_gate = false;
};

struct StopAttempt {
  std::string type = "stop_attempt";
  std::uint32_t protocol_version = kProtocolVersion;
  std::string communication_attempt_id;
  // Default empty; handed back in attempt_status "closed".
  std::string reason;
};

struct LeaseUpdate {
  std::string type = "lease_update";
  std::uint32_t protocol_version = kProtocolVersion;
  std::string communication_attempt_id;
  std::string backend_epoch;
  std::uint64_t lease_generation = 0;
  std::uint64_t lease_remaining_ms = 0;
};

struct QuickGateResult {
  std::string type = "quick_gate_result";
  std::uint32_t protocol_version = kProtocolVersion;
  std::string communication_attempt_id;
  std::string status;
};

// The service's answer at an attempt's quick gate.
enum class QuickGateStatus {
  ok,
  password_required,
  consent_unavailable,
  consent_denied,
  unattended_denied,
  unattended_throttled,
  backend_unavailable,
};

// "ok", "password_required", ...
std::string_view to_string(QuickGateStatus status);

// Writers (the service).

// 16 keys, 17 with agent_turn_service, 18 with quick_gate.
pelm_base::json::String write_start_attempt(const StartAttempt& message);

// Writes the key `granted_capabilities` and the array of the texts in list
// order (after a comma when the object already has a key).
void write_granted_capabilities(ObjectWriter& object, std::span<const std::string> capabilities);

// {"type":"stop_attempt","protocol_version":3,"communication_attempt_id":..,"reason":..}
pelm_base::json::String write_stop_attempt(std::string_view communication_attempt_id,
                                           std::string_view reason);

// {"type":"lease_update","protocol_version":3,"communication_attempt_id":..,
//  "backend_epoch":..,"lease_generation":..,"lease_remaining_ms":..}
pelm_base::json::String write_lease_update(std::string_view communication_attempt_id,
                                           std::string_view backend_epoch,
                                           std::uint64_t lease_generation,
                                           std::uint64_t lease_remaining_ms);

// {"type":"quick_gate_result","protocol_version":3,"communication_attempt_id":..,"status":..}
pelm_base::json::String write_quick_gate_result(std::string_view communication_attempt_id,
                                                QuickGateStatus status);

// Readers (the session agent).

Read<StartAttempt> read_start_attempt(std::string_view text);
Read<StopAttempt> read_stop_attempt(std::string_view text);
Read<LeaseUpdate> read_lease_update(std::string_view text);
Read<QuickGateResult> read_quick_gate_result(std::string_view text);

// The `agent_turn_service` object (or its array form).
Read<TurnCredentials> read_turn_credentials(const pelm_base::json::Value& value);
// An array whose elements are all texts.
pelm_base::json::ReadResult read_string_list(const pelm_base::json::Value& value,
                                             std::vector<std::string>& out);

// The session agent's checks.

// The identity test of a start_attempt: type and version, identifiers, the
// agent's own instance id and OS-session generation byte for byte, the
// non-empty channel, ticket, gateway and epoch, a lease that is not 0.
bool start_attempt_identity_valid(const StartAttempt& message,
                                  std::string_view own_agent_instance_id,
                                  std::string_view own_os_session_generation);

// Why the agent rejects a start_attempt before looking at its active
// attempts: "invalid_clipboard_policy" when the policy does not agree with
// the grants (whatever else is wrong), "agent_identity_or_role_mismatch"
// when the identity test fails or the agent's role is not "rc"; none when
// the attempt may go on to the duplicate test.
std::optional<std::string_view> start_attempt_rejection(const StartAttempt& message,
                                                        std::string_view own_agent_instance_id,
                                                        std::string_view own_os_session_generation,
                                                        std::string_view own_role);

// The checks after which a stop_attempt, lease_update or quick_gate_result
// names an attempt at all (otherwise it is dropped without reply).
bool stop_attempt_valid(const StopAttempt& message);
bool lease_update_valid(const LeaseUpdate& message);
bool quick_gate_result_valid(const QuickGateResult& message);

// How far a lease reaches past the receipt of the message that granted or
// renewed it: the smaller of `lease_remaining_ms` and 5 minutes.
std::chrono::milliseconds lease_extension(std::uint64_t lease_remaining_ms);

}  // namespace pelm_rmm_proto::agent_link
