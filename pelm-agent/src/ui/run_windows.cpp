#include "pelm-agent/src/ui/run_windows.hpp"

#include <utility>
#include <variant>

#include "pelm-agent/src/agent_args.hpp"
#include "pelm-agent/src/ui/launcher.hpp"
#include "pelm-agent/src/ui/permissions.hpp"
#include "pelm-agent/src/ui/platform.hpp"
#include "pelm-agent/src/ui/registration.hpp"

namespace pelm_agent::ui {

namespace {

link::RoleConfig role_config(const AgentArgs& args) {
  return link::RoleConfig{args.service_endpoint,
                          args.agent_instance_id,
                          args.os_session_id,
                          args.os_session_generation,
                          args.role,
                          args.service_bootstrap_timeout_ms};
}

int run_launcher_role(const AgentArgs& args, const Toolkit& toolkit) {
  launcher::RunOptions options;
  options.create_ui = toolkit.create_launcher_ui;
  return launcher::run(role_config(args), std::move(options));
}

int run_permissions_role(const AgentArgs& args, const Toolkit& toolkit) {
  permissions::RunOptions options;
  options.create_ui = toolkit.create_permissions_ui;
  return permissions::run(role_config(args), std::move(options));
}

int run_registration_role(const AgentArgs& args, const Toolkit& toolkit) {
  registration::RunOptions options;
  options.create_ui = toolkit.create_registration_ui;
  return registration::run(role_config(args), std::move(options));
}

}  // namespace

int run_windows(const std::vector<std::string>& args, const Toolkit& toolkit) {
  install_toolkit(&toolkit);

  // The preview writes its one error line before any logging exists.
  if (is_settings_preview(args)) {
    auto platform = system_platform();
    return toolkit.run_settings_preview(
        [platform](bool foreground) { platform->set_permissions_window_foreground(foreground); });
  }

  auto started = start_agent(args);
  if (const int* status = std::get_if<int>(&started)) return *status;
  const AgentArgs agent = std::move(std::get<AgentArgs>(started));
  if (agent.role == "launcher") return run_launcher_role(agent, toolkit);
  if (agent.role == "permissions") return run_permissions_role(agent, toolkit);
  if (agent.role == "registration") return run_registration_role(agent, toolkit);
  return finish(ArgsExit{1, {}, "the " + agent.role + " role runs from the agent module\n"});
}

}  // namespace pelm_agent::ui
