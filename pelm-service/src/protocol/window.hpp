// The records that the service sends to its window processes (launcher,
// permissions window, registration window). Each writer builds its record in
// a wiped buffer that starts at 128 bytes and refuses a record longer than
// 8192 bytes, the windows' read limit; a refused buffer is wiped before it
// is released. Names are cut to 256 bytes, failure codes to 128 and failure
// messages to 2048, always back to a UTF-8 character boundary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pelm-base/src/expected.hpp"
#include "pelm-base/src/json/value.hpp"

namespace pelm_service::protocol {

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

// One entry of device_state's `connections`.
struct DeviceStateConnection {
  std::string service_connection_id;
  std::string operator_name;
  std::string tenant_name;

  bool operator==(const DeviceStateConnection&) const = default;
};

// The entry of an admitted quick connection: the id whole, the two names cut
// to 256 bytes.
DeviceStateConnection device_state_connection(std::string_view service_connection_id,
                                              std::string_view operator_name,
                                              std::string_view tenant_name);

// Sorts by service_connection_id in ascending bytewise order; entries with
// equal ids keep their order.
void sort_device_state_connections(std::vector<DeviceStateConnection>& connections);

// The launcher's whole view of the device.
struct DeviceState {
  // "installed" or "portable".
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
  std::vector<DeviceStateConnection> connections;
};

WindowFrame write_device_state(const DeviceState& state);

enum class PromptKind { consent, join };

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

// The outcome of set_unattended, with its fixed sentence.
enum class UnattendedStatus { ok, not_installed, not_authorized, invalid_password, failed };
pelm_base::json::String write_unattended_result(UnattendedStatus status);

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
pelm_base::json::String write_install_result(InstallOutcome outcome);

WindowFrame write_show_permissions();

enum class RegistrationOperation { register_in_token, join };
WindowFrame write_registration_progress(RegistrationOperation operation);

// The code is cut to 128 bytes, the message to 2048.
WindowFrame write_registration_error(std::string_view code, std::string_view message);

WindowFrame write_registration_accepted();

}  // namespace pelm_service::protocol
