// The records that session agents and window processes send to the service,
// and their decoders. Each decoder takes the JSON value that the frame
// exchange parsed and returns the record or a decoding error; it checks only
// the JSON form (required keys, strict types, repeated keys, unknown keys,
// the array form). The version and length checks belong to the exchange.
//
// Every decoder but that of AttemptStatus refuses a key that is not in its
// record. Every decoder also accepts the array form (the values in field
// order); an array may end early only where the left-out fields have
// defaults. Secret fields are secret::SecretString, wiped when the record is
// dropped, and no error text carries a value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pelm-base/src/expected.hpp"
#include "pelm-base/src/json/error.hpp"
#include "pelm-base/src/json/value.hpp"
#include "pelm-base/src/secret/secret.hpp"

namespace pelm_service::protocol {

// "attempt_status": the agent's status of an attempt. Unknown keys skipped.
struct AttemptStatus {
  std::string type;
  std::uint32_t protocol_version = 0;
  std::string communication_attempt_id;
  // "accepted", "rejected", "closed" or "error".
  std::string status;
  // Absent or null: none.
  std::optional<std::string> reason;
};

// "quick_gate": an attempt waits at its quick gate.
struct QuickGate {
  std::string type;
  std::uint32_t protocol_version = 0;
  std::string communication_attempt_id;
  // "auth" or "consent".
  std::string kind;
  // The operator's unattended-access password with "auth"; default empty.
  pelm_base::secret::SecretString password;
};

// "permission_state": the window's view of its macOS permissions.
struct PermissionState {
  std::string type;
  std::uint32_t protocol_version = 0;
  bool screen_recording = false;
  bool accessibility = false;
  bool restart_required = false;
};

// "register_in_token": join a tenant with a registration token.
struct RegisterInToken {
  std::string type;
  std::uint32_t protocol_version = 0;
  std::string gateway_url;
  // Default empty.
  pelm_base::secret::SecretString registration_token;
  // The external form of an administrator authorization (as for
  // set_unattended); needed to move a machine service to another gateway.
  // Default empty.
  pelm_base::secret::SecretString authorization;
};

// "get_register_id": registration by Agent ID (refused on this platform).
struct GetRegisterId {
  std::string type;
  std::uint32_t protocol_version = 0;
  std::string gateway_url;
};

// "set_unattended": set or change the unattended-access password.
struct SetUnattended {
  std::string type;
  std::uint32_t protocol_version = 0;
  // Default empty.
  pelm_base::secret::SecretString password;
  // The external form of an administrator authorization as 64 lowercase hex
  // digits; default empty.
  pelm_base::secret::SecretString authorization;
  // Default 0.
  std::uint32_t elevated_pid = 0;
};

// "install": install the machine service.
struct Install {
  std::string type;
  std::uint32_t protocol_version = 0;
};

// "disconnect": end a connection from the launcher's list.
struct Disconnect {
  std::string type;
  std::uint32_t protocol_version = 0;
  std::string service_connection_id;
};

// "consent_reply" or "join_reply": the answer to a prompt.
struct WindowReply {
  std::string type;
  std::uint32_t protocol_version = 0;
  std::string request_id;
  bool accept = false;
};

// "clipboard_bridge_event": checked by ipc::validate_clipboard_bridge_event.
struct ClipboardBridgeEvent {
  std::string type;
  std::uint32_t protocol_version = 0;
  std::string service_connection_id;
  std::string communication_attempt_id;
  std::string channel;
  std::string event;
  std::string payload_base64;
  std::uint64_t value = 0;
  bool fail_attempt = false;
};

template <class T>
using Decoded = std::expected<T, pelm_base::json::Error>;

Decoded<AttemptStatus> decode_attempt_status(const pelm_base::json::Value& value);
Decoded<QuickGate> decode_quick_gate(const pelm_base::json::Value& value);
Decoded<PermissionState> decode_permission_state(const pelm_base::json::Value& value);
Decoded<RegisterInToken> decode_register_in_token(const pelm_base::json::Value& value);
Decoded<GetRegisterId> decode_get_register_id(const pelm_base::json::Value& value);
Decoded<SetUnattended> decode_set_unattended(const pelm_base::json::Value& value);
Decoded<Install> decode_install(const pelm_base::json::Value& value);
Decoded<Disconnect> decode_disconnect(const pelm_base::json::Value& value);
Decoded<WindowReply> decode_window_reply(const pelm_base::json::Value& value);
Decoded<ClipboardBridgeEvent> decode_clipboard_bridge_event(const pelm_base::json::Value& value);

}  // namespace pelm_service::protocol
