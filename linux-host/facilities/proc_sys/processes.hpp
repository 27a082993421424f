// The processes of the machine as /proc shows them: their ids, the fields
// of /proc/<pid>/stat a process list uses, the effective user, the
// executable, the argument vector, and the boot time. A process that ended
// meanwhile reads as nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pelm-base/src/expected.hpp"

namespace linux_host::processes {

// The ids of /proc's process entries; errno when /proc cannot be listed
// (or its listing fails part way).
std::expected<std::vector<std::uint32_t>, int> pids();

// The fields of /proc/<pid>/stat that a process list uses.
struct Stat {
  std::string comm;
  char state = '?';
  std::uint32_t ppid = 0;
  std::uint64_t utime = 0;
  std::uint64_t stime = 0;
  std::int64_t num_threads = 0;
  std::uint64_t starttime = 0;
  std::uint64_t vsize = 0;
  std::int64_t rss_pages = 0;
};
std::optional<Stat> stat_of(std::uint32_t pid);

// The effective user of /proc/<pid>/status.
std::optional<std::uint32_t> effective_uid(std::uint32_t pid);
// The account name of a user id (UTF-8, invalid bytes replaced).
std::optional<std::string> user_name(std::uint32_t uid);
// The executable (/proc/<pid>/exe); a removed or replaced one without its
// " (deleted)" mark, unless a file by that very name is the executable.
// Nothing for a path that is not UTF-8.
std::optional<std::string> exe_path(std::uint32_t pid);
// The argument vector of /proc/<pid>/cmdline (invalid UTF-8 replaced).
std::optional<std::vector<std::string>> arguments(std::uint32_t pid);
// The boot time in Unix seconds (btime of /proc/stat).
std::optional<std::int64_t> boot_seconds();

}  // namespace linux_host::processes
