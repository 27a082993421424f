// The secure-directory rule for the directories the service starts
// executables from and writes job files into.
#pragma once

#include <cstdint>
#include <filesystem>

#include "pelm-base/src/error/os_error.hpp"
#include "pelm-base/src/expected.hpp"

namespace pelm_service::platform::macos_launchd {

// Success only when `path` itself (not followed if it is a link) is a
// directory, writable neither by group nor by others, and owned by root or
// by `policy_uid`. A metadata error comes back unchanged; otherwise the
// refusal "unsafe service directory: {path}" (of the kind permission
// denied).
std::expected<void, pelm_base::error::OsError> validate_secure_directory(
    const std::filesystem::path& path, std::uint32_t policy_uid);

}  // namespace pelm_service::platform::macos_launchd
