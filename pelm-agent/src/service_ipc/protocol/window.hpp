// The records that the service sends to the window processes, as the windows
// read them. Each reader takes the frame's text: key order free, unknown keys
// skipped, a repeated key refused, the array form accepted (values in the
// order of the reader's fields), `null` refused for every field. Keys the
// reader does not require default to empty, false, 0 or an empty list. The
// launcher's prompt and result readers do not read `type` (the window knows
// it from the header), so their array form starts at protocol_version. Every
// window checks protocol_version against 3 itself after reading.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pelm-base/src/expected.hpp"
#include "pelm-base/src/json/error.hpp"
#include "pelm-base/src/json/value.hpp"

namespace pelm_agent::service_ipc::protocol {

template <class T>
using WindowRead = std::expected<T, pelm_base::json::Error>;

// One entry of device_state's `connections` (an object or an array of the
// three values).
struct DeviceConnection {
  std::string service_connection_id;  // required
  std::string operator_name;
  std::string tenant_name;

  bool operator==(const DeviceConnection&) const = default;
};

// "device_state", read by the launcher.
struct DeviceState {
  std::string type;                    // required
  std::uint32_t protocol_version = 0;  // required
  std::string mode;                    // required; anything but "portable" is installed
  std::string computer_id;
  bool online = false;
  std::string tenant_id;
  std::string tenant_name;
  bool unattended_enabled = false;
  bool registration_token_locked = false;
  std::string update_version;
  std::vector<DeviceConnection> connections;
};

// "consent_request" or "join_request", read by the launcher.
struct WindowPrompt {
  std::uint32_t protocol_version = 0;  // required
  std::string request_id;              // required
  std::string operator_name;
  std::string tenant_name;
  std::uint64_t timeout_ms = 0;
};

// "consent_closed" or "join_closed", read by the launcher.
struct WindowPromptClosed {
  std::uint32_t protocol_version = 0;  // required
  std::string request_id;              // required
};

// "unattended_result", read by the launcher.
struct UnattendedResult {
  std::uint32_t protocol_version = 0;  // required
  std::string status;                  // required
  std::string message;
};

// "install_result", read by the launcher.
struct InstallResult {
  std::uint32_t protocol_version = 0;  // required
  std::string status;                  // required: "ok", "canceled" or "failed"
  std::string message;
};

// "show_permissions", read by the permissions window and the launcher.
struct ShowPermissions {
  std::string type;                    // required
  std::uint32_t protocol_version = 0;  // required
};

// "registration_progress".
struct RegistrationProgress {
  std::string type;                    // required
  std::uint32_t protocol_version = 0;  // required
  std::string operation;               // "register_in_token" or "join"
};

// "registration_error".
struct RegistrationError {
  std::string type;                    // required
  std::uint32_t protocol_version = 0;  // required
  std::string code;
  std::string message;
};

// "registration_accepted".
struct RegistrationAccepted {
  std::string type;                    // required
  std::uint32_t protocol_version = 0;  // required
};

// "registration_state" (never sent by the service of this platform).
struct RegistrationState {
  std::string type;                    // required
  std::uint32_t protocol_version = 0;  // required
  std::string gateway_url;             // required
  bool gateway_locked = false;
  bool registration_token_locked = false;
};

// "registration_id" (never sent by the service of this platform).
struct RegistrationId {
  std::string type;                    // required
  std::uint32_t protocol_version = 0;  // required
  std::string agent_register_id;       // required
  std::string expires_at;
};

WindowRead<DeviceState> read_device_state(std::string_view text);
// The whole `connections` list of a device_state.
WindowRead<std::vector<DeviceConnection>> read_device_connection(
    const pelm_base::json::Value& value);
WindowRead<WindowPrompt> read_window_prompt(std::string_view text);
WindowRead<WindowPromptClosed> read_window_prompt_closed(std::string_view text);
WindowRead<UnattendedResult> read_unattended_result(std::string_view text);
WindowRead<InstallResult> read_install_result(std::string_view text);
WindowRead<ShowPermissions> read_show_permissions(std::string_view text);
WindowRead<RegistrationProgress> read_registration_progress(std::string_view text);
WindowRead<RegistrationError> read_registration_error(std::string_view text);
WindowRead<RegistrationAccepted> read_registration_accepted(std::string_view text);
WindowRead<RegistrationState> read_registration_state(std::string_view text);
WindowRead<RegistrationId> read_registration_id(std::string_view text);

// The launcher keeps a prompt only when its request id is an identifier.
bool window_prompt_accepted(const WindowPrompt& prompt);

// How long the launcher keeps a prompt after its arrival: timeout_ms, but
// never more than 900 seconds.
inline constexpr std::uint64_t kWindowPromptMaxMs = 900000;
std::uint64_t window_prompt_keep_ms(const WindowPrompt& prompt);

}  // namespace pelm_agent::service_ipc::protocol
