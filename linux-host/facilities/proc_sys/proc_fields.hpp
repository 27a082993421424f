// The fields of a process's /proc files that the layers read, taken from
// the files' text: the argument vector of /proc/PID/cmdline, the start time
// in /proc/PID/stat and the effective user in /proc/PID/status. Any local
// account controls what a process of its own shows there (its arguments,
// its command name, which stat puts in parentheses as it is), so each is
// read for exactly what the kernel wrote around it, and a text that is not
// of the kernel's form reads as nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace linux_host::proc_fields {

// The arguments of a command line: NUL-separated, the last one's NUL
// optional. An empty text has none.
std::vector<std::string> arguments_of(std::string_view cmdline);

// Field 22 of a stat line (the start time, in clock ticks since boot). The
// command name, field 2, is in parentheses and may hold anything, ')' and
// line ends included: the fields after it start after the last ')'.
std::optional<std::uint64_t> start_time_of(std::string_view stat);

// The effective user of a status text: the second number of its "Uid:" line.
std::optional<std::uint32_t> effective_uid_of(std::string_view status);

}  // namespace linux_host::proc_fields
