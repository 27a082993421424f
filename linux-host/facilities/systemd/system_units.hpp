// A system unit of our own: whether systemd is this host's init, the
// quoting of a unit's command line, the unit's file and the systemctl that
// enables or disables it. In test builds the file lies under the test root
// and systemctl works offline against it, so nothing is enabled on the
// machine that runs the tests.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "pelm-base/src/error/os_error.hpp"
#include "pelm-base/src/expected.hpp"
#include "pelm-base/src/process/process.hpp"

namespace linux_host::systemd {

inline constexpr std::string_view kSystemUnitDir = "/etc/systemd/system";
// Where a package puts the units it ships.
inline constexpr std::string_view kVendorUnitDir = "/lib/systemd/system";
// Where systemd, when it is the init, keeps its runtime state.
inline constexpr std::string_view kRuntimeDir = "/run/systemd/system";
inline constexpr std::string_view kSystemctl = "/bin/systemctl";

// Whether this host's init is systemd (its runtime directory exists).
bool host_init_is_systemd();

// One argument of a unit's command line: as it is when it holds only
// characters that need no quoting, else in double quotes with backslashes
// and quotes escaped; "%" and "$" are doubled, as systemd expands both.
std::string unit_argument(std::string_view arg);

// The file of the system unit `name` ("zedeviv.service").
std::filesystem::path unit_file(std::string_view name);

// The file of the unit `name` as a package ships it.
std::filesystem::path vendor_unit_file(std::string_view name);

// Writes the unit file `name` (its folder made 0755 when missing; the file
// replaced atomically, with `mode`, root's when this process is root's).
std::expected<void, pelm_base::error::OsError> write_unit_file(std::string_view name,
                                                               std::string_view body, mode_t mode);

// systemctl with these arguments ("enable", the unit's name), its output
// piped.
pelm_base::process::Command systemctl_command(std::vector<std::string> args);

}  // namespace linux_host::systemd
