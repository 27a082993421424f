#include "pelm-agent/src/agent_args.hpp"

#include <charconv>
#include <cstdio>

#include "pelm-agent/src/logging/agent_log.hpp"
#include "pelm-base/src/log/log.hpp"

namespace pelm_agent {

namespace log = pelm_base::log;

namespace {

constexpr std::string_view kTarget = "pelm_agent";
constexpr std::string_view kTimeoutError = "service bootstrap timeout must be in 1..300000 ms\n";
constexpr std::string_view kIncomplete = "service-managed agent identity is incomplete\n";
constexpr std::uint64_t kMaxBootstrapTimeoutMs = 300000;

void write_all(std::FILE* stream, std::string_view text) {
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

std::optional<std::uint64_t> parse_timeout(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  if (value < 1 || value > kMaxBootstrapTimeoutMs) return std::nullopt;
  return value;
}

bool take(std::string_view arg, std::string_view option, std::string& out) {
  if (!arg.starts_with(option)) return false;
  out.assign(arg.substr(option.size()));
  return true;
}

}  // namespace

int finish(const ArgsExit& exit) {
  write_all(stderr, exit.err);
  write_all(stdout, exit.out);
  return exit.status;
}

std::variant<AgentArgs, ArgsExit> parse_agent_args(const std::vector<std::string>& args) {
  AgentArgs out;
  for (const std::string& arg : args) {
    if (arg == "-h" || arg == "--help") return ArgsExit{0, std::string(kUsage), {}};
    if (arg == "-V" || arg == "--version") return ArgsExit{0, std::string(kVersion), {}};
    if (take(arg, "--service-endpoint=", out.service_endpoint)) continue;
    if (take(arg, "--agent-instance-id=", out.agent_instance_id)) continue;
    if (take(arg, "--os-session-id=", out.os_session_id)) continue;
    if (take(arg, "--os-session-generation=", out.os_session_generation)) continue;
    if (take(arg, "--role=", out.role)) continue;
    std::string value;
    if (take(arg, "--service-bootstrap-timeout-ms=", value)) {
      const auto timeout = parse_timeout(value);
      if (!timeout) return ArgsExit{1, {}, std::string(kTimeoutError)};
      out.service_bootstrap_timeout_ms = *timeout;
      continue;
    }
    return ArgsExit{1, std::string(kUsage), "Unknown argument: " + arg + "\n"};
  }
  if (out.service_endpoint.empty() || out.agent_instance_id.empty() || out.os_session_id.empty() ||
      out.os_session_generation.empty() || out.role.empty() ||
      out.service_bootstrap_timeout_ms == 0) {
    return ArgsExit{1, std::string(kUsage), std::string(kIncomplete)};
  }
  return out;
}

std::variant<AgentArgs, int> start_agent(const std::vector<std::string>& args) {
  // A second installation (a test process) keeps the first subscriber.
  (void)logging::install();

  auto parsed = parse_agent_args(args);
  if (auto* exit = std::get_if<ArgsExit>(&parsed)) return finish(*exit);
  AgentArgs agent = std::move(std::get<AgentArgs>(parsed));

  PELM_INFO(kTarget, "session agent starting", {"endpoint", log::display(agent.service_endpoint)},
            {"instance", log::display(agent.agent_instance_id)},
            {"os_session", log::display(agent.os_session_id)},
            {"generation", log::display(agent.os_session_generation)},
            {"role", log::display(agent.role)});
  return agent;
}

}  // namespace pelm_agent
