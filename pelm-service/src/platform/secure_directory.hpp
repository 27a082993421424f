// The secure-directory rule for the directories the service starts
// executables from and writes job files into.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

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

// Why `path` fails that rule, as a clause for a sentence: "is a symbolic
// link", "is not a directory", "is owned by uid 1000, not root" or "is
// writable by group or others (mode 1777)"; empty when it passes or cannot
// be read.
std::string insecure_directory_reason(const std::filesystem::path& path, std::uint32_t policy_uid);

// The refusal's text is fixed, so the reason and the way out go on a log
// line beside it: that the service's executable lies below `dir`, why `dir`
// fails, and where the application belongs instead.
void explain_unsafe_executable_directory(const std::filesystem::path& dir);

}  // namespace pelm_service::platform::macos_launchd
