// Versions and package names of the self-update.
#pragma once

#include <string>
#include <string_view>

namespace pelm_service::update {

// True when `a` is greater than `b`. Each side, trimmed of surrounding white
// space, must be exactly three unsigned 64-bit decimal numbers separated by
// "." (a leading "+" is accepted); if either does not parse the answer is
// false. Compared as (major, minor, patch).
bool is_newer(std::string_view a, std::string_view b);

// The file name a package is stored under: the URL's last path segment
// (before any "?") when it is made only of ASCII letters, digits, "-", "."
// and "_" and ends in ".dmg"; otherwise "ZedeVIV-" + version + ".dmg".
std::string package_file_name(std::string_view url, std::string_view version);

// The SHA-256 comparison of the updater and the update command: `expected`
// trimmed of surrounding white space, of the same length as `actual`, equal
// with ASCII letters compared without regard to case.
bool digest_matches(std::string_view expected, std::string_view actual);

}  // namespace pelm_service::update
