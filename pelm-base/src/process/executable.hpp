// This process's own program file, as /proc/self/exe names it.
#pragma once

#include <expected>
#include <filesystem>

#include "pelm-base/src/error/os_error.hpp"

namespace pelm_base::process {

// Where the program file of this process was when it started, as the
// system names it (not resolved further). ENAMETOOLONG rather than a cut
// name when it does not fit.
std::expected<std::filesystem::path, error::OsError> running_executable();

// The same with every symbolic link and "." or ".." resolved: the program
// file itself. Fails (ENOENT) when the file was removed or replaced since.
std::expected<std::filesystem::path, error::OsError> running_executable_resolved();

}  // namespace pelm_base::process
