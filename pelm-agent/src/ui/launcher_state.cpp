#include "pelm-agent/src/ui/launcher_state.hpp"

#include <algorithm>
#include <utility>

namespace pelm_agent::ui::launcher_state {

Instant prompt_deadline(Instant now, std::uint64_t timeout_ms) {
  constexpr std::uint64_t kMaxMs = 900000;
  return now + std::chrono::milliseconds(std::min(timeout_ms, kMaxMs));
}

void remove_prompts(LauncherState& state, const std::string& request_id) {
  std::erase_if(state.prompts, [&](const Prompt& p) { return p.request_id == request_id; });
}

void push_prompt(LauncherState& state, Prompt prompt) {
  remove_prompts(state, prompt.request_id);
  state.prompts.push_back(std::move(prompt));
  state.dismissed = false;
}

void set_device_state(LauncherState& state, DeviceState device) {
  const auto& old = state.device_state;
  const bool left_tenant = old && !old->computer_id.empty() && !old->tenant_id.empty() &&
                           !device.computer_id.empty() && device.tenant_id.empty();
  const bool more_connections = old && device.connections.size() > old->connections.size();
  if (!old || left_tenant || more_connections) state.dismissed = false;
  if (!device.tenant_id.empty()) {
    state.joining = false;
    state.join_message.clear();
  }
  state.device_state = std::move(device);
}

void expire_prompts(LauncherState& state, Instant now) {
  std::erase_if(state.prompts, [&](const Prompt& p) { return p.deadline <= now; });
}

}  // namespace pelm_agent::ui::launcher_state
