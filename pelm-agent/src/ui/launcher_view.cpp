// What the launcher window shows: its view of the launcher's state.
#include <fmt/format.h>

#include <algorithm>

#include "pelm-agent/src/ui/launcher.hpp"

namespace pelm_agent::ui::launcher {

using launcher_state::Prompt;

namespace {

bool is_nine_digits(std::string_view id) {
  return id.size() == 9 &&
         std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string connection_label(std::string_view operator_name, std::string_view tenant_name) {
  const std::string_view name = operator_name.empty() ? std::string_view("Someone") : operator_name;
  if (tenant_name.empty()) return std::string(name);
  return fmt::format("{} from {}", name, tenant_name);
}

LauncherView build_view(const LauncherState& state, Instant now) {
  LauncherView v;
  const auto& device = state.device_state;
  bool required = !state.prompts.empty();
  if (!state.dismissed) {
    if (device && (device->mode == "portable" ||
                   (!device->computer_id.empty() && device->tenant_id.empty()) ||
                   !device->connections.empty())) {
      required = true;
    }
    if (state.permissions_missing || state.show_requested) required = true;
  }
  v.required = required;
  if (!device) {
    v.status_line = "Connecting to the ZedeVIV service...";
  } else if (!device->connections.empty()) {
    const auto& first = device->connections.front();
    const std::string label = connection_label(first.operator_name, first.tenant_name);
    v.status_line =
        device->connections.size() == 1
            ? fmt::format("Connected to {}", label)
            : fmt::format("Connected to {} and {} more", label, device->connections.size() - 1);
  } else if (!device->online) {
    v.status_line = "Offline. Connecting to ZedeVIV...";
  } else if (device->computer_id.empty()) {
    v.status_line = "Registering this computer...";
  } else if (device->tenant_id.empty()) {
    v.status_line = "Ready. Give the Computer ID to the person who helps you.";
  } else if (!device->tenant_name.empty()) {
    v.status_line = fmt::format("Member of {}", device->tenant_name);
  } else {
    v.status_line = "Member of a team";
  }
  if (device) {
    const std::string& id = device->computer_id;
    v.computer_id = is_nine_digits(id)
                        ? fmt::format("{} {} {}", id.substr(0, 3), id.substr(3, 3), id.substr(6, 3))
                        : id;
    if (!device->update_version.empty()) {
      v.update_notice = fmt::format("Version {} is available", device->update_version);
    }
    for (const auto& c : device->connections) {
      v.rows.push_back({c.service_connection_id, connection_label(c.operator_name, c.tenant_name)});
    }
    v.online = device->online;
    v.unattended_enabled = device->unattended_enabled;
    v.join_token_locked = device->registration_token_locked;
    const bool has_id = !device->computer_id.empty();
    const bool portable = device->mode == "portable";
    v.join_available = has_id && device->tenant_id.empty() && !portable;
    v.unattended_available = has_id && !portable;
    v.install_available = has_id && portable;
  }
  if (!state.prompts.empty()) {
    const Prompt& p = state.prompts.front();
    v.prompt_request_id = p.request_id;
    if (!p.is_join) {
      v.prompt_kind = 1;
      v.prompt_title = fmt::format("{} wants to connect to this computer",
                                   connection_label(p.operator_name, p.tenant_name));
      v.prompt_message =
          "Allow only if you know who is asking. They will see this screen and control this "
          "computer until you disconnect.";
      const auto left = std::chrono::duration_cast<std::chrono::seconds>(p.deadline - now).count();
      v.prompt_seconds_left = static_cast<std::int32_t>(
          std::clamp<std::int64_t>(left, 0, std::numeric_limits<std::int32_t>::max()));
      if (p.deadline <= now) v.prompt_seconds_left = 0;
    } else {
      v.prompt_kind = 2;
      const std::string tenant = p.tenant_name.empty() ? "a team" : p.tenant_name;
      const std::string admin = p.operator_name.empty() ? "An administrator" : p.operator_name;
      v.prompt_title = fmt::format("Add this computer to {}?", tenant);
      v.prompt_message = fmt::format(
          "{} asks this computer to join {}. Its administrators will manage this computer and "
          "connect to it without asking.",
          admin, tenant);
    }
  }
  v.join_message = state.join_message;
  v.unattended_message = state.unattended_message;
  v.install_message = state.install_message;
  v.joining = state.joining;
  v.password_editor_open = state.password_editor_open;
  v.unattended_pending = state.unattended_pending;
  v.installing = state.installing;
  v.permissions_required = state.permissions_missing;
  return v;
}

}  // namespace pelm_agent::ui::launcher
