// The attempt control messages that the service writes to a session agent of
// role "rc": start_attempt, stop_attempt, lease_update and quick_gate_result,
// and the granted_capabilities fragment shared with the backend's accept
// request. Each writer returns the compact JSON text of one frame body, keys
// in their fixed order, in a buffer that is wiped when released (start_attempt
// carries the attach ticket and the relay password).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pelm-base/src/json/value.hpp"
#include "pelm-base/src/secret/secret.hpp"
#include "pelm-service/src/protocol/clipboard_policy.hpp"
#include "pelm-service/src/protocol/json_writer.hpp"

namespace pelm_service::protocol {

// The TURN relay data of an attempt, handed down by the backend and copied
// into start_attempt unchanged.
struct TurnServiceWire {
  std::vector<std::string> urls;
  std::string username;
  pelm_base::secret::SecretString password;
  std::optional<pelm_base::secret::SecretString> credential;
  // The backend's expiry stamp, passed through.
  std::int64_t expires_at = 0;
};

struct StartAttempt {
  std::string gateway_url;
  std::string service_connection_id;
  std::string communication_attempt_id;
  // Empty when the connection has no input authority.
  std::string input_authority_id;
  std::string communication_channel_id;
  std::string agent_instance_id;
  std::string os_session_generation;
  pelm_base::secret::SecretString agent_attach_ticket;
  std::vector<std::string> granted_capabilities;
  std::string selected_codec;
  ClipboardPolicy clipboard_policy;
  std::string backend_epoch;
  std::uint64_t lease_generation = 0;
  std::uint64_t lease_remaining_ms = 0;
  // Written only when present.
  std::optional<TurnServiceWire> agent_turn_service;
  // Written only when true.
  bool quick_gate = false;
};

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

// {"type":"quick_gate_result","protocol_version":3,"communication_attempt_id":..,"status":..}
pelm_base::json::String write_quick_gate_result(std::string_view communication_attempt_id,
                                                QuickGateStatus status);

}  // namespace pelm_service::protocol
