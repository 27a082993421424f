// Facts about processes that are not our children, from /proc.
//
// A process is named by its pid and its start time, so that a pid that the
// kernel has given to a new process since is not taken for the old one. A
// zombie counts as gone: it runs nothing, and whoever is its parent reaps it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "linux-host/programs/launchd/record.hpp"

namespace linux_host::launchd {

struct ProcStat {
  pid_t pid = 0;
  char state = '?';  // R, S, D, Z, T, X, ...
  pid_t ppid = 0;
  pid_t pgrp = 0;
  std::uint64_t start = 0;  // field 22: start time after boot, in clock ticks
};

// Parses the text of /proc/<pid>/stat (the command name may hold spaces and
// parentheses; the fields after the last ')' are what counts).
std::optional<ProcStat> parse_proc_stat(std::string_view text);

// /proc/<pid>/stat, or nothing when the process does not exist.
std::optional<ProcStat> read_proc_stat(pid_t pid);

// The reference of a live process (pid and start time).
std::optional<ProcessRef> process_ref(pid_t pid);

// True when `ref` names a process that exists, is not a zombie and has the
// start time recorded (a start time of 0 matches any).
bool is_alive(const ProcessRef& ref);

}  // namespace linux_host::launchd
