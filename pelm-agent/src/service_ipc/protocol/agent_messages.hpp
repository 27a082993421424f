// The records that session agents and window processes write to the
// service. Each writer returns the compact JSON text of one frame body, keys
// in their fixed order and every key written, in a buffer that is wiped when
// released (several records carry a password, an authorization or a
// registration token). The only error is a text that is not valid UTF-8
// ("invalid UTF-8 in string"); a refused record leaves no copy behind.
#pragma once

#include <cstdint>
#include <string>

#include "pelm-base/src/expected.hpp"
#include "pelm-base/src/json/error.hpp"
#include "pelm-base/src/json/value.hpp"
#include "pelm-base/src/secret/secret.hpp"

namespace pelm_agent::service_ipc::protocol {

using Written = std::expected<pelm_base::json::String, pelm_base::json::Error>;

// "attempt_status". `reason` is written as a string even when empty.
struct AttemptStatus {
  std::uint32_t protocol_version = 3;
  std::string communication_attempt_id;
  // "accepted", "rejected", "closed" or "error".
  std::string status;
  std::string reason;
};
Written write_attempt_status(const AttemptStatus& message);

// "quick_gate".
struct QuickGate {
  std::uint32_t protocol_version = 3;
  std::string communication_attempt_id;
  // "auth" or "consent".
  std::string kind;
  // Empty with "consent".
  pelm_base::secret::SecretString password;
};
Written write_quick_gate(const QuickGate& message);

// "permission_state".
struct PermissionState {
  std::uint32_t protocol_version = 3;
  bool screen_recording = false;
  bool accessibility = false;
  bool restart_required = false;
};
Written write_permission_state(const PermissionState& message);

// "register_in_token". The launcher sends an empty gateway_url.
struct RegisterInToken {
  std::uint32_t protocol_version = 3;
  std::string gateway_url;
  pelm_base::secret::SecretString registration_token;
  // The external form of an administrator authorization, written only when
  // present: a machine service moves to another gateway only with one.
  pelm_base::secret::SecretString authorization;
};
Written write_register_in_token(const RegisterInToken& message);

// "get_register_id".
struct GetRegisterId {
  std::uint32_t protocol_version = 3;
  std::string gateway_url;
};
Written write_get_register_id(const GetRegisterId& message);

// "set_unattended".
struct SetUnattended {
  std::uint32_t protocol_version = 3;
  pelm_base::secret::SecretString password;
  // The authorization's external form, 64 lowercase hex digits.
  pelm_base::secret::SecretString authorization;
  // The launcher always sends 0.
  std::uint32_t elevated_pid = 0;
};
Written write_set_unattended(const SetUnattended& message);

// "install".
struct Install {
  std::uint32_t protocol_version = 3;
};
Written write_install(const Install& message);

// "disconnect".
struct Disconnect {
  std::uint32_t protocol_version = 3;
  std::string service_connection_id;
};
Written write_disconnect(const Disconnect& message);

// "consent_reply" (is_join false) or "join_reply" (is_join true).
struct WindowReply {
  bool is_join = false;
  std::uint32_t protocol_version = 3;
  std::string request_id;
  bool accept = false;
};
Written write_window_reply(const WindowReply& message);

}  // namespace pelm_agent::service_ipc::protocol
