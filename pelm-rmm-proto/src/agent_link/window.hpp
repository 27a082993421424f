// The records that the service sends to its window processes (launcher,
// permissions window, registration window): the service's writers and the
// windows' readers.
//
// Each writer builds its record in a wiped buffer that starts at 128 bytes,
// `type` first and `protocol_version` 3 second, and refuses a record longer
// than 8192 bytes, the windows' read limit; a refused buffer is wiped before
// it is released. Names are cut to 256 bytes, failure codes to 128 and
// failure messages to 2048, always back to a UTF-8 character boundary.
//
// Each reader takes the frame's text: key order free, unknown keys skipped,
// a repeated key refused, the array form accepted (values in the order of
// the reader's fields), `null` refused for every field. Keys the reader does
// not require default to empty, false, 0 or an empty list. The launcher's
// prompt and result readers do not read `type` (the window knows it from
// the header, which also decides the prompt's kind), so their records have
// no such field and their array form starts at protocol_version. Every
// window checks protocol_version against 3 itself after reading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pelm-base/src/expected.hpp"
#include "pelm-base/src/json/value.hpp"
#include "pelm-rmm-proto/src/agent_link/link.hpp"

namespace pelm_rmm_proto::agent_link {

inline constexpr std::size_t kWindowFrameMaxBytes = 8192;
inline constexpr std::size_t kNameMaxBytes = 256;
inline constexpr std::size_t kFailureCodeMaxBytes = 128;
inline constexpr std::size_t kFailureMessageMaxBytes = 2048;

struct WindowFrameError {
  enum class Kind {
    device_state_too_large,
    window_prompt_too_large,
    registration_ui_too_large,
    permissions_ui_too_large,
  };
  Kind kind;

  // "device state frame is too large", "window prompt frame is too large",
  // "registration UI frame is too large", "permissions UI frame is too large".
  std::string_view to_string() const;
  bool operator==(const WindowFrameError&) const = default;
};

using WindowFrame = std::expected<pelm_base::json::String, WindowFrameError>;

// One entry of device_state's `connections` (read from an object or an
// array of the three values).
struct DeviceConnection {
  std::string service_connection_id;  // required
  std::string operator_name;
  std::string tenant_name;

  bool operator==(const DeviceConnection&) const = default;
};

// The entry of an admitted quick connection: the id whole, the two names cut
// to 256 bytes.
DeviceConnection device_state_connection(std::string_view service_connection_id,
                                         std::string_view operator_name,
                                         std::string_view tenant_name);

// Sorts by service_connection_id in ascending bytewise order; entries with
// equal ids keep their order.
void sort_device_state_connections(std::vector<DeviceConnection>& connections);

// "device_state": the launcher's whole view of the device.
struct DeviceState {
  std::string type = "device_state";                  // required
  std::uint32_t protocol_version = kProtocolVersion;  // required
  // "installed" or "portable"; required. The launcher takes anything but
  // "portable" as installed.
  std::string mode;
  std::string computer_id;
  bool online = false;
  std::string tenant_id;
  std::string tenant_name;
  bool unattended_enabled = false;
  bool registration_token_locked = false;
  std::string update_version;
  // Written in the order given, names cut to 256 bytes: build the list
  // with device_state_connection and sort_device_state_connections.
  std::vector<DeviceConnection> connections;

  bool operator==(const DeviceState&) const = default;
};

enum class PromptKind { consent, join };

// "consent_request" or "join_request", read by the launcher.
struct WindowPrompt {
  std::uint32_t protocol_version = kProtocolVersion;  // required
  std::string request_id;                             // required
  std::string operator_name;
  std::string tenant_name;
  std::uint64_t timeout_ms = 0;

  bool operator==(const WindowPrompt&) const = default;
};

// "consent_closed" or "join_closed", read by the launcher.
struct WindowPromptClosed {
  std::uint32_t protocol_version = kProtocolVersion;  // required
  std::string request_id;                             // required

  bool operator==(const WindowPromptClosed&) const = default;
};

// The outcome of set_unattended, with its fixed sentence.
enum class UnattendedStatus { ok, not_installed, not_authorized, invalid_password, failed };

// "unattended_result", read by the launcher.
struct UnattendedResult {
  std::uint32_t protocol_version = kProtocolVersion;  // required
  std::string status;                                 // required
  std::string message;

  bool operator==(const UnattendedResult&) const = default;
};

// The outcome of install: ok and canceled carry no message; a failure
// carries one of the fixed sentences.
enum class InstallOutcome {
  ok,
  canceled,
  already_running,
  already_installed,
  not_registered,
  unreachable,
  not_prepared,
  id_not_taken_over,
};

// "install_result", read by the launcher.
struct InstallResult {
  std::uint32_t protocol_version = kProtocolVersion;  // required
  std::string status;                                 // required: "ok", "canceled" or "failed"
  std::string message;

  bool operator==(const InstallResult&) const = default;
};

// "show_permissions", read by the permissions window and the launcher.
struct ShowPermissions {
  std::string type = "show_permissions";              // required
  std::uint32_t protocol_version = kProtocolVersion;  // required

  bool operator==(const ShowPermissions&) const = default;
};

enum class RegistrationOperation { register_in_token, join };

// "registration_progress".
struct RegistrationProgress {
  std::string type = "registration_progress";         // required
  std::uint32_t protocol_version = kProtocolVersion;  // required
  std::string operation;                              // "register_in_token" or "join"

  bool operator==(const RegistrationProgress&) const = default;
};

// "registration_error".
struct RegistrationError {
  std::string type = "registration_error";            // required
  std::uint32_t protocol_version = kProtocolVersion;  // required
  std::string code;
  std::string message;

  bool operator==(const RegistrationError&) const = default;
};

// "registration_accepted".
struct RegistrationAccepted {
  std::string type = "registration_accepted";         // required
  std::uint32_t protocol_version = kProtocolVersion;  // required

  bool operator==(const RegistrationAccepted&) const = default;
};

// "registration_state" (never sent by the service of this platform).
struct RegistrationState {
  std::string type = "registration_state";            // required
  std::uint32_t protocol_version = kProtocolVersion;  // required
  std::string gateway_url;                            // required
  bool gateway_locked = false;
  bool registration_token_locked = false;
};

// "registration_id" (never sent by the service of this platform).
struct RegistrationId {
  std::string type = "registration_id";               // required
  std::uint32_t protocol_version = kProtocolVersion;  // required
  std::string agent_register_id;                      // required
  std::string expires_at;
};

// Writers (the service).

WindowFrame write_device_state(const DeviceState& state);

// timeout as whole seconds and nanoseconds, in milliseconds: seconds * 1000
// plus nanoseconds / 1000000, saturating at the largest 64-bit value.
std::uint64_t timeout_ms(std::uint64_t seconds, std::uint32_t nanoseconds);

// "consent_request" or "join_request"; the names are cut to 256 bytes, the
// request id is not.
WindowFrame write_window_prompt(PromptKind kind, std::string_view request_id,
                                std::string_view operator_name, std::string_view tenant_name,
                                std::uint64_t timeout_ms);

// "consent_closed" or "join_closed".
WindowFrame write_window_prompt_closed(PromptKind kind, std::string_view request_id);

pelm_base::json::String write_unattended_result(UnattendedStatus status);
pelm_base::json::String write_install_result(InstallOutcome outcome);

WindowFrame write_show_permissions();
WindowFrame write_registration_progress(RegistrationOperation operation);
// The code is cut to 128 bytes, the message to 2048.
WindowFrame write_registration_error(std::string_view code, std::string_view message);
WindowFrame write_registration_accepted();

// Readers (the windows).

Read<DeviceState> read_device_state(std::string_view text);
// The whole `connections` list of a device_state.
Read<std::vector<DeviceConnection>> read_device_connection(const pelm_base::json::Value& value);
Read<WindowPrompt> read_window_prompt(std::string_view text);
Read<WindowPromptClosed> read_window_prompt_closed(std::string_view text);
Read<UnattendedResult> read_unattended_result(std::string_view text);
Read<InstallResult> read_install_result(std::string_view text);
Read<ShowPermissions> read_show_permissions(std::string_view text);
Read<RegistrationProgress> read_registration_progress(std::string_view text);
Read<RegistrationError> read_registration_error(std::string_view text);
Read<RegistrationAccepted> read_registration_accepted(std::string_view text);
Read<RegistrationState> read_registration_state(std::string_view text);
Read<RegistrationId> read_registration_id(std::string_view text);

// The launcher's rules.

// The launcher keeps a prompt only when its request id is an identifier.
bool window_prompt_accepted(const WindowPrompt& prompt);

// How long the launcher keeps a prompt after its arrival: timeout_ms, but
// never more than 900 seconds.
inline constexpr std::uint64_t kWindowPromptMaxMs = 900000;
std::uint64_t window_prompt_keep_ms(const WindowPrompt& prompt);

}  // namespace pelm_rmm_proto::agent_link
