#include "pelm-agent/src/run.hpp"

#include <openssl/ssl.h>

#include <charconv>
#include <cstdio>

#include "pelm-accessibility/src/snapshot/snapshot.hpp"
#include "pelm-accessibility/src/uiql_worker/worker.hpp"
#include "pelm-agent/src/app/app.hpp"
#include "pelm-agent/src/app/heap.hpp"
#include "pelm-agent/src/logging/agent_log.hpp"
#include "pelm-agent/src/ui/launcher.hpp"
#if __has_include("pelm-agent/src/ui/launcher_window/launcher_ui_factory.hpp")
#include "pelm-agent/src/ui/launcher_window/launcher_ui_factory.hpp"
#endif
#include "pelm-agent/src/ui/permissions.hpp"
#include "pelm-agent/src/ui/registration.hpp"
#include "pelm-agent/src/ui/windows/window_factories.hpp"
#include "pelm-agent/src/uiql/worker_process.hpp"
#include "pelm-base/src/async/runtime.hpp"
#include "pelm-base/src/log/log.hpp"
#include "pelm-platform/src/mac/power.hpp"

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

int finish(const ArgsExit& exit) {
  write_all(stderr, exit.err);
  write_all(stdout, exit.out);
  return exit.status;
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

// The modes whose standard output is a protocol of their own run before
// any logging exists.
std::optional<int> run_child_mode(const std::vector<std::string>& args) {
  if (args.size() == 1 && args[0] == "--machine-tree-worker") {
    return pelm_accessibility::worker();
  }
  if (args.size() == 1 && args[0] == "--ui") {
    auto platform = ui::system_platform();
    return ui::run_settings_preview(
        [platform](bool foreground) { platform->set_permissions_window_foreground(foreground); });
  }
  if ((args.size() == 2 && args[0] == "--uiql-worker") ||
      (args.size() == 3 && args[0] == "--uiql-worker" && args[2] == "--uiql-actions")) {
    return pelm_accessibility::uiql_worker::worker_with_actions(args[1], args.size() == 3) ? 0 : 1;
  }
  return std::nullopt;
}

ui::link::RoleConfig role_config(const AgentArgs& args) {
  return ui::link::RoleConfig{args.service_endpoint,
                              args.agent_instance_id,
                              args.os_session_id,
                              args.os_session_generation,
                              args.role,
                              args.service_bootstrap_timeout_ms};
}

int run_launcher_role(const AgentArgs& args) {
  ui::launcher::RunOptions options;
#if __has_include("pelm-agent/src/ui/launcher_window/launcher_ui_factory.hpp")
  options.create_ui = [] { return ui::create_launcher_ui(); };
#endif
  ui::launcher::LinkConfig config{args.service_endpoint,
                                  args.agent_instance_id,
                                  args.os_session_id,
                                  args.os_session_generation,
                                  args.role,
                                  args.service_bootstrap_timeout_ms};
  return ui::launcher::run(std::move(config), std::move(options));
}

int run_permissions_role(const AgentArgs& args) {
  ui::permissions::RunOptions options;
  options.create_ui = [] { return ui::create_permissions_ui(); };
  return ui::permissions::run(role_config(args), std::move(options));
}

int run_registration_role(const AgentArgs& args) {
  ui::registration::RunOptions options;
  options.create_ui = [] { return ui::create_registration_ui(); };
  return ui::registration::run(role_config(args), std::move(options));
}

int run_session_agent(AgentArgs args) {
  app::tune_heap_for_sessions();
  // Held for the agent's whole run, ended after the runtime (on Linux it
  // only logs: nothing naps).
  const pelm_platform::mac::imp::AppNapActivity activity;
  pelm_base::async::Runtime runtime(
      pelm_base::async::RuntimeOptions::multi_thread(0, "pelm-agent"));
  const int status = runtime.block_on(app::run(std::move(args)));
  runtime.shutdown();
  return status;
}

}  // namespace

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

int run(const std::vector<std::string>& args) {
  // The TLS library's process-wide set-up, before anything may use it.
  OPENSSL_init_ssl(0, nullptr);
  // Every worker the agent starts is this executable with these arguments
  // in front of its own.
  record_worker_base_args({"agent"});

  if (auto status = run_child_mode(args)) return *status;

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

  if (agent.role == "launcher") return run_launcher_role(agent);
  if (agent.role == "permissions") return run_permissions_role(agent);
  if (agent.role == "registration") return run_registration_role(agent);
  return run_session_agent(std::move(agent));
}

}  // namespace pelm_agent
