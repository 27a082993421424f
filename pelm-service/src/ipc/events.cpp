#include "pelm-service/src/ipc/events.hpp"

#include <array>

namespace pelm_service::ipc {

const std::string& AgentIpcEvent::agent_instance_id() const {
  return std::visit([](const auto& e) -> const std::string& { return e.agent_instance_id; }, v);
}

std::string_view AgentIpcEvent::name() const {
  static constexpr std::array<std::string_view, 12> kNames = {
      "AgentConnected",  "AttemptStatus",        "RegisterInToken", "GetRegisterId",
      "PermissionState", "ClipboardBridgeEvent", "QuickGate",       "WindowReply",
      "Disconnect",      "SetUnattended",        "Install",         "AgentDisconnected"};
  return kNames[v.index()];
}

}  // namespace pelm_service::ipc
