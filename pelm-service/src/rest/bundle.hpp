// The attempt bundle: the backend's answer to an accept or a retarget, with
// everything the service needs to start one communication attempt in a
// session agent, the relay (TURN) credentials included.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pelm-base/src/json/record.hpp"
#include "pelm-base/src/secret/secret.hpp"
#include "pelm-service/src/protocol/agent_role.hpp"
#include "pelm-service/src/protocol/attempt.hpp"
#include "pelm-service/src/protocol/clipboard_policy.hpp"
#include "pelm-service/src/rest/rest.hpp"

namespace pelm_service::rest {

// The attach ticket (and the relay password and credential inside
// agent_turn_service) are wiped when the bundle is dropped.
struct AttemptBundle {
  std::string service_connection_id;
  std::string communication_attempt_id;
  std::string communication_channel_id;
  std::string agent_instance_id;
  std::string os_session_id;  // empty when absent
  std::string os_session_generation;
  SecretString agent_attach_ticket;
  std::optional<protocol::TurnServiceWire> agent_turn_service;
  std::string selected_codec = protocol::default_codec();
  std::vector<std::string> granted_capabilities;
  protocol::ClipboardPolicy clipboard_policy;  // disabled when absent
  std::string backend_epoch;
  std::uint64_t lease_generation = 0;
  std::uint64_t lease_valid_for_ms = 0;
  std::uint64_t renew_after_ms = 0;
  std::optional<std::string> old_communication_attempt_id;
};

// One JSON object each; keys in any order, unknown keys skipped, a repeated
// key refused; the integers of the bundle unsigned 64-bit, expires_at signed.
pelm_base::json::ReadResult read_attempt_bundle_value(const pelm_base::json::Value& v,
                                                      AttemptBundle& out);
pelm_base::json::ReadResult read_turn_service(const pelm_base::json::Value& v,
                                              protocol::TurnServiceWire& out);

// A 2xx answer read as an AttemptBundle; Transport "invalid backend response
// body: ..." when it is not one.
RestResult<AttemptBundle> read_attempt_bundle(SendResult result);

}  // namespace pelm_service::rest
