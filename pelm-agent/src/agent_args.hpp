// The command line of every process started with the first argument
// `agent`: the session agents (roles "rc" and "clipboard"), the window roles
// ("launcher", "permissions", "registration"), the settings preview (--ui)
// and the accessibility child workers (--uiql-worker, --machine-tree-worker).
//
// The session agents and the workers run from the agent module, the window
// roles and the preview from the windows module (the executable picks it
// with `runs_windows`); both read the arguments here.
//
// Exit statuses: 0 for a normal end (help, version, SIGTERM, the loss of an
// acknowledged service link), 1 for command-line errors and roles that
// cannot start, 2 when the service did not acknowledge the agent before the
// bootstrap deadline.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pelm-base/src/version.hpp"

namespace pelm_agent {

struct AgentArgs {
  std::string service_endpoint;
  std::string agent_instance_id;
  std::string os_session_id;
  std::string os_session_generation;
  std::string role = "rc";
  // 0: absent.
  std::uint64_t service_bootstrap_timeout_ms = 0;
};

inline constexpr std::string_view kUsage =
    "pelm-agent --version\n"
    "pelm-agent --ui\n"
    "pelm-agent --service-endpoint=<pipe-or-uds> --agent-instance-id=<uuid> "
    "--os-session-id=<id> --os-session-generation=<uuid> "
    "--role=<rc|clipboard|permissions|registration|launcher> "
    "--service-bootstrap-timeout-ms=<milliseconds>\n";
inline constexpr std::string_view kVersion = "pelm-agent " PELM_VERSION "\n";

// The end of the process decided by the command line alone: a status and
// what goes to standard output and standard error.
struct ArgsExit {
  int status = 0;
  std::string out;
  std::string err;
};

// Parses and validates the arguments after `agent` (child-worker shapes
// excluded): the arguments, or the exit that help, version and every error
// make.
std::variant<AgentArgs, ArgsExit> parse_agent_args(const std::vector<std::string>& args);

// Writes the exit's texts (standard error first) and returns its status.
int finish(const ArgsExit& exit);

// What every role does first: installs the agent's log, reads the
// arguments (help, version and errors end here, with the status returned)
// and logs the start.
std::variant<AgentArgs, int> start_agent(const std::vector<std::string>& args);

// The roles that show windows.
inline bool is_window_role(std::string_view role) {
  return role == "launcher" || role == "permissions" || role == "registration";
}

// The settings preview: `--ui` alone.
inline bool is_settings_preview(const std::vector<std::string>& args) {
  return args.size() == 1 && args[0] == "--ui";
}

// Whether these arguments after `agent` are for the windows module: the
// settings preview, or a window role (the last --role= counts, as it does in
// parse_agent_args). Any other list, a wrong one too, goes to the agent
// module, which reads it the same way.
inline bool runs_windows(const std::vector<std::string>& args) {
  if (is_settings_preview(args)) return true;
  constexpr std::string_view kRole = "--role=";
  std::optional<std::string_view> role;
  for (const std::string& arg : args) {
    if (std::string_view(arg).starts_with(kRole)) role = std::string_view(arg).substr(kRole.size());
  }
  return role && is_window_role(*role);
}

}  // namespace pelm_agent
