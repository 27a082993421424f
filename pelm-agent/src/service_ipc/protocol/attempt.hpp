// The attempt control messages as the session agent reads them, and the
// checks it applies before acting on one. Readers take the frame's text,
// accept any key order and the array form, skip unknown keys and refuse a
// repeated key; their errors never carry a value (the records hold the
// attach ticket and the relay password).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pelm-agent/src/service_ipc/protocol/clipboard_policy.hpp"
#include "pelm-base/src/expected.hpp"
#include "pelm-base/src/json/error.hpp"
#include "pelm-base/src/json/record.hpp"
#include "pelm-base/src/json/value.hpp"
#include "pelm-base/src/secret/secret.hpp"

namespace pelm_agent::service_ipc::protocol {

// The relay data of `agent_turn_service`; every key optional.
struct TurnCredentials {
  std::vector<std::string> urls;
  std::string username;
  pelm_base::secret::SecretString password;
  std::optional<pelm_base::secret::SecretString> credential;
  std::int64_t expires_at = 0;
};

// Fields in the order of the array form (which puts gateway_url tenth).
struct StartAttempt {
  std::string type;
  std::uint32_t protocol_version = 0;
  std::string service_connection_id;
  std::string communication_attempt_id;
  std::string input_authority_id;
  std::string communication_channel_id;
  std::string agent_instance_id;
  std::string os_session_generation;
  pelm_base::secret::SecretString agent_attach_ticket;
  std::string gateway_url;
  std::vector<std::string> granted_capabilities;
  std::string selected_codec;
  // All zero when absent.
  ClipboardPolicy clipboard_policy;
  std::string backend_epoch;
  std::uint64_t lease_generation = 0;
  std::uint64_t lease_remaining_ms = 0;
  // Absent or null: none.
  std::optional<TurnCredentials> agent_turn_service;
  bool quick_gate = false;
};

struct StopAttempt {
  std::string type;
  std::uint32_t protocol_version = 0;
  std::string communication_attempt_id;
  // Default empty; handed back in attempt_status "closed".
  std::string reason;
};

struct LeaseUpdate {
  std::string type;
  std::uint32_t protocol_version = 0;
  std::string communication_attempt_id;
  std::string backend_epoch;
  std::uint64_t lease_generation = 0;
  std::uint64_t lease_remaining_ms = 0;
};

struct QuickGateResult {
  std::string type;
  std::uint32_t protocol_version = 0;
  std::string communication_attempt_id;
  std::string status;
};

template <class T>
using Read = std::expected<T, pelm_base::json::Error>;

Read<StartAttempt> read_start_attempt(std::string_view text);
Read<StopAttempt> read_stop_attempt(std::string_view text);
Read<LeaseUpdate> read_lease_update(std::string_view text);
Read<QuickGateResult> read_quick_gate_result(std::string_view text);

// The `agent_turn_service` object (or its array form).
Read<TurnCredentials> read_turn_credentials(const pelm_base::json::Value& value);
// An array whose elements are all texts.
pelm_base::json::ReadResult read_string_list(const pelm_base::json::Value& value,
                                             std::vector<std::string>& out);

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

}  // namespace pelm_agent::service_ipc::protocol
