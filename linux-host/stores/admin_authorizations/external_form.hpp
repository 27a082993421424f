// Stand-in for the platform's exportable form of an administrator
// authorization: 32 bytes that another process (the service) turns back into
// the authorization and checks for the administrator right.
//
// Linux has no transferable authorization, so the form is 32 random bytes
// registered in the root-owned store that the service's check reads
// (linux-host/stores/admin_authorizations: one file per form, named by its hex text, holding its
// expiry). Registering needs root: a root process writes the entry itself;
// any other asks the authorization to run a small fixed script as root (the
// administrator prompt of the desktop shows there, as the platform's dialog
// would at the request for the right).
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <filesystem>

#include "linux-host/facilities/pkexec/admin_prompt.hpp"
#include "pelm-base/src/expected.hpp"

namespace linux_host::authorization {

using ExternalForm = std::array<std::uint8_t, 32>;

// How long a registered form holds the right.
inline constexpr std::int64_t kValiditySeconds = 300;

// A new form for an authorization that already holds the administrator
// right, registered in `store` until now + kValiditySeconds; the status of
// the failure otherwise (admin_prompt's numbers).
std::expected<ExternalForm, std::int32_t> register_external_form(
    admin_prompt::Authorization& authorization, const std::filesystem::path& store);
// The same in the fixed store (under the test root in test builds).
std::expected<ExternalForm, std::int32_t> register_external_form(
    admin_prompt::Authorization& authorization);

// 64 lowercase hexadecimal digits, two per byte in order.
std::string hex(const ExternalForm& form);

}  // namespace linux_host::authorization
