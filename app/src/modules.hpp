// Finding, checking and loading the bundle's modules. A module is code that
// the machine service's children run, so it is trusted the way the service
// trusts its own executable: found beside it (../Frameworks from the
// executable's directory, through /proc/self/exe, never through the
// environment), a regular file writable by its owner alone, owned by root or
// by the caller; when the executable is root's (an installed bundle), the
// module and the directories it does not share with the executable are
// root's and writable by neither group nor others. The file is checked through the descriptor it is
// then loaded from, so what was checked is what runs.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace zedeviv::modules {

// The directory of the modules for the executable at `executable`.
std::filesystem::path frameworks_directory(const std::filesystem::path& executable);

// Checks the module at `path` (machine: the installed bundle's rules, for
// the directories below `shared` when the module lies below it, else for
// every one up to the root) and loads it; returns its entry `entry`, or why
// it could not.
std::expected<void*, std::string> load_module(const std::filesystem::path& path, bool machine,
                                              std::string_view entry,
                                              const std::filesystem::path& shared = {});

// What a role that needs the bundle's modules says when the executable runs
// without them (copied or linked out of ZedeVIV.app), followed by the
// missing module's path in parentheses.
inline constexpr std::string_view kOutsideBundle =
    "ZedeVIV is not running from its application bundle: run "
    "ZedeVIV.app/Contents/MacOS/zedeviv, which finds its modules in "
    "ZedeVIV.app/Contents/Frameworks";

// The running executable's module `file`: found, checked and loaded, with
// the machine rules when the executable is root's.
std::expected<void*, std::string> load_bundle_module(std::string_view file, std::string_view entry);

}  // namespace zedeviv::modules
