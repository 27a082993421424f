// The machine service's host operations: OS-session discovery, the
// administrator check of a handed-over authorization, the machine's display
// name, and the safety checks of the executable the service starts as its
// agents and workers.
//
// Session discovery and the administrator check block (directory service,
// authorization store); they run as jobs on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "linux-host/stores/admin_authorizations/admin_authority.hpp"
#include "pelm-base/src/error/os_error.hpp"
#include "pelm-base/src/expected.hpp"
#include "pelm-service/src/protocol/discovered_session.hpp"

namespace pelm_service::platform {

// Whether the authorization in external form (64 hexadecimal digits, either
// case) already holds administrator rights, without any prompt. Anything but
// 64 hex digits is false without asking the authority. Blocking; takes
// ownership of the text and overwrites its whole buffer with zeros before
// returning.
bool administrator_approved(std::string external_form);
bool administrator_approved(std::string external_form,
                            linux_host::admin::AdminAuthority& authority);

// The machine's display name: the computer name, trimmed, or else the trimmed
// host name; empty when neither is set. Never fails.
std::string machine_name();

}  // namespace pelm_service::platform

namespace pelm_service::platform::macos {

using pelm_base::error::OsError;

inline constexpr std::string_view kUserModeAsRoot =
    "user mode refuses to run as root; install the machine service instead";

// Discovers the login sessions of the machine: the window server's session
// list, or the console device's owner as a fallback. Blocking; never fails;
// always at least the fallback session when no list is available.
std::vector<protocol::DiscoveredSession> enumerate_sessions_blocking();

// The canonical (every link resolved) absolute path of the running
// executable, or the operating-system error.
std::expected<std::filesystem::path, OsError> current_executable();

// The checks of the executable that agents and workers are started from.
// `canonical` must be canonical already. Refused with "unsafe service
// executable: {path}" (permission denied) unless it is a regular file owned
// by root or `service_uid`, writable neither by group nor by others, with at
// least one execute bit; a metadata error comes back unchanged.
std::expected<void, OsError> check_service_executable(const std::filesystem::path& canonical,
                                                      std::uint32_t service_uid);

// Machine mode: every directory above the executable, from its parent up to
// "/", must pass the secure-directory rule under uid 0; the first failure
// comes back.
std::expected<void, OsError> check_executable_ancestors(const std::filesystem::path& canonical);

// The canonical path of `executable` after every check of its mode: the file
// checks always, the directory checks in machine mode.
std::expected<std::filesystem::path, OsError> verify_service_executable(
    const std::filesystem::path& executable, std::uint32_t service_uid, bool machine_mode);

}  // namespace pelm_service::platform::macos
