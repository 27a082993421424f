// What the stand-in takes from a launchd job file (an XML or binary
// property list): the keys that say what to run, as whom, where and how
// often. Other keys are accepted and ignored, as launchd ignores keys it
// does not know.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pelm-base/src/expected.hpp"

namespace linux_host::launchctl {

struct JobSpec {
  std::string label;
  // The executable: Program when given, else the first of ProgramArguments.
  std::string program;
  // The argument vector (argv[0] included): ProgramArguments, or Program alone.
  std::vector<std::string> arguments;
  std::optional<std::string> user_name;                          // UserName
  std::optional<std::string> group_name;                         // GroupName
  std::vector<std::pair<std::string, std::string>> environment;  // EnvironmentVariables
  std::optional<std::string> working_directory;                  // WorkingDirectory
  std::optional<std::string> stdout_path;                        // StandardOutPath
  std::optional<std::string> stderr_path;                        // StandardErrorPath
  bool run_at_load = false;                                      // RunAtLoad
  // KeepAlive: true, or a dictionary of conditions, which the stand-in
  // takes as always.
  bool keep_alive = false;
  // ThrottleInterval: the least time between two starts (launchd's 10 s).
  std::chrono::seconds throttle_interval{10};
  // ExitTimeOut: how long a stop waits after SIGTERM before SIGKILL.
  std::chrono::milliseconds exit_timeout{3000};
  std::optional<std::string> session_type;  // LimitLoadToSessionType
};

// Reads and checks the job file. Errors say what is wrong, for a line after
// launchctl's own failure line.
std::expected<JobSpec, std::string> read_job_spec(const std::filesystem::path& path);

// The same from the file's bytes.
std::expected<JobSpec, std::string> parse_job_spec(std::string_view bytes);

}  // namespace linux_host::launchctl
