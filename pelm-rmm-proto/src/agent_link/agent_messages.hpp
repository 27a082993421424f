// The records that session agents and window processes send to the service:
// the agents' and windows' writers and the service's decoders.
//
// Each writer returns the compact JSON text of one frame body, keys in their
// fixed order and every key written, `type` first (the record's own) and the
// record's `protocol_version` second, in a buffer that starts at 128 bytes
// and is wiped when released (several records carry a password, an
// authorization or a registration token). The only error is a text that is
// not valid UTF-8 ("invalid UTF-8 in string"); a refused record leaves no
// copy behind.
//
// Each decoder takes the JSON value that the service's frame exchange parsed
// and returns the record or a decoding error; it checks only the JSON form
// (required keys, strict types, repeated keys, unknown keys, the array
// form). The version and length checks belong to the exchange. Every
// decoder but that of AttemptStatus refuses a key that is not in its
// record. Every decoder also accepts the array form (the values in field
// order); an array may end early only where the left-out fields have
// defaults. Secret fields are secret::SecretString, wiped when the record is
// dropped, and no error text carries a value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pelm-base/src/json/value.hpp"
#include "pelm-base/src/secret/secret.hpp"
#include "pelm-rmm-proto/src/agent_link/link.hpp"

namespace pelm_rmm_proto::agent_link {

// "attempt_status": the agent's status of an attempt. The decoder skips
// unknown keys.
struct AttemptStatus {
  std::string type = "attempt_status";
  std::uint32_t protocol_version = kProtocolVersion;
  std::string communication_attempt_id;
  // "accepted", "rejected", "closed" or "error".
  std::string status;
  // Written as a string even when none (then empty); read as none when
  // absent or null.
  std::optional<std::string> reason;
};

// "quick_gate": an attempt waits at its quick gate.
struct QuickGate {
  std::string type = "quick_gate";
  std::uint32_t protocol_version = kProtocolVersion;
  std::string communication_attempt_id;
  // "auth" or "consent".
  std::string kind;
  // The operator's unattended-access password with "auth"; empty with
  // "consent" and when absent.
  pelm_base::secret::SecretString password;
};

// "permission_state": the window's view of its macOS permissions.
struct PermissionState {
  std::string type = "permission_state";
  std::uint32_t protocol_version = kProtocolVersion;
  bool screen_recording = false;
  bool accessibility = false;
  bool restart_required = false;
};

// "register_in_token": join a tenant with a registration token. The
// launcher sends an empty gateway_url.
struct RegisterInToken {
  std::string type = "register_in_token";
  std::uint32_t protocol_version = kProtocolVersion;
  std::string gateway_url;
  // Empty when absent.
  pelm_base::secret::SecretString registration_token;
  // The external form of an administrator authorization (as for
  // set_unattended); needed to move a machine service to another gateway.
  // Written only when not empty; empty when absent.
  pelm_base::secret::SecretString authorization;
};

// "get_register_id": registration by Agent ID (refused on this platform).
struct GetRegisterId {
  std::string type = "get_register_id";
  std::uint32_t protocol_version = kProtocolVersion;
  std::string gateway_url;
};

// "set_unattended": set or change the unattended-access password.
struct SetUnattended {
  std::string type = "set_unattended";
  std::uint32_t protocol_version = kProtocolVersion;
  // Empty when absent.
  pelm_base::secret::SecretString password;
  // The external form of an administrator authorization as 64 lowercase hex
  // digits; empty when absent.
  pelm_base::secret::SecretString authorization;
  // The launcher always sends 0; 0 when absent.
  std::uint32_t elevated_pid = 0;
};

// "install": install the machine service.
struct Install {
  std::string type = "install";
  std::uint32_t protocol_version = kProtocolVersion;
};

// "disconnect": end a connection from the launcher's list.
struct Disconnect {
  std::string type = "disconnect";
  std::uint32_t protocol_version = kProtocolVersion;
  std::string service_connection_id;
};

// "consent_reply" or "join_reply": the answer to a prompt. The writer writes
// "join_reply" for that type and "consent_reply" for any other.
struct WindowReply {
  std::string type = "consent_reply";
  std::uint32_t protocol_version = kProtocolVersion;
  std::string request_id;
  bool accept = false;

  bool is_join() const { return type == "join_reply"; }
};

// "clipboard_bridge_event": written by no peer of this platform; checked by
// the service's ipc::validate_clipboard_bridge_event.
struct ClipboardBridgeEvent {
  std::string type = "clipboard_bridge_event";
  std::uint32_t protocol_version = kProtocolVersion;
  std::string service_connection_id;
  std::string communication_attempt_id;
  std::string channel;
  std::string event;
  std::string payload_base64;
  std::uint64_t value = 0;
  bool fail_attempt = false;
};

// Writers (the session agent and the windows).
Written write_attempt_status(const AttemptStatus& message);
Written write_quick_gate(const QuickGate& message);
Written write_permission_state(const PermissionState& message);
Written write_register_in_token(const RegisterInToken& message);
Written write_get_register_id(const GetRegisterId& message);
Written write_set_unattended(const SetUnattended& message);
Written write_install(const Install& message);
Written write_disconnect(const Disconnect& message);
Written write_window_reply(const WindowReply& message);

// Decoders (the service).
Read<AttemptStatus> decode_attempt_status(const pelm_base::json::Value& value);
Read<QuickGate> decode_quick_gate(const pelm_base::json::Value& value);
Read<PermissionState> decode_permission_state(const pelm_base::json::Value& value);
Read<RegisterInToken> decode_register_in_token(const pelm_base::json::Value& value);
Read<GetRegisterId> decode_get_register_id(const pelm_base::json::Value& value);
Read<SetUnattended> decode_set_unattended(const pelm_base::json::Value& value);
Read<Install> decode_install(const pelm_base::json::Value& value);
Read<Disconnect> decode_disconnect(const pelm_base::json::Value& value);
Read<WindowReply> decode_window_reply(const pelm_base::json::Value& value);
Read<ClipboardBridgeEvent> decode_clipboard_bridge_event(const pelm_base::json::Value& value);

}  // namespace pelm_rmm_proto::agent_link
