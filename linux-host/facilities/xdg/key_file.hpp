// The ini-style key files of the desktop: desktop entries, and systemd's
// unit files, which share their form ([Group] lines, Key=Value lines,
// comments starting with # or ;).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace linux_host::xdg {

using KeyGroup = std::map<std::string, std::string, std::less<>>;

// The keys of one group ("Desktop Entry", "Service"); localized keys
// (Name[de]) are left out, the first of a repeated key wins.
KeyGroup group(std::string_view text, std::string_view name);

// A key's value; nothing for a key that is missing, empty or not UTF-8.
std::optional<std::string> key_of(const KeyGroup& g, std::string_view key);

// The program of an Exec (or, `unit`, a unit's ExecStart) line: its first
// word, quotes removed, without the prefixes a unit may put before it.
std::optional<std::string> program_of(std::string_view line, bool unit);

}  // namespace linux_host::xdg
