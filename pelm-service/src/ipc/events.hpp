// AgentIpcEvent: one item of the bounded queue (capacity 128) from the
// agent and window connections to the service runtime. Every variant
// carries the peer's agent instance id; the fields are owned copies.
// Secret fields (the registration token, the passwords, the authorization)
// are wiped when the event is dropped and never logged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "pelm-base/src/async/channel.hpp"
#include "pelm-base/src/secret/secret.hpp"
#include "pelm-service/src/protocol/agent_messages.hpp"
#include "pelm-service/src/protocol/agent_role.hpp"

namespace pelm_service::ipc {

// Capacity of the runtime's event queue.
inline constexpr std::size_t kAgentIpcEventCapacity = 128;

struct AgentIpcEvent {
  struct AgentConnected {
    std::string agent_instance_id;
    std::string os_session_generation;
    protocol::AgentRole role;
  };
  struct AttemptStatus {
    std::string agent_instance_id;
    protocol::AttemptStatus record;
  };
  struct RegisterInToken {
    std::string agent_instance_id;
    std::string gateway_url;
    pelm_base::secret::SecretString registration_token;
    pelm_base::secret::SecretString authorization;
  };
  struct GetRegisterId {
    std::string agent_instance_id;
    std::string gateway_url;
  };
  struct PermissionState {
    std::string agent_instance_id;
    std::string os_session_generation;
    bool screen_recording = false;
    bool accessibility = false;
    bool restart_required = false;
    std::string refusal;  // why the desktop withholds the screen, whatever is granted
  };
  struct ClipboardBridgeEvent {
    std::string agent_instance_id;
    std::string os_session_generation;
    protocol::AgentRole role;
    protocol::ClipboardBridgeEvent record;
  };
  struct QuickGate {
    std::string agent_instance_id;
    protocol::QuickGate record;
  };
  struct WindowReply {
    std::string agent_instance_id;
    std::string request_id;
    bool is_join = false;
    bool accept = false;
  };
  struct Disconnect {
    std::string agent_instance_id;
    std::string service_connection_id;
  };
  struct SetUnattended {
    std::string agent_instance_id;
    protocol::SetUnattended record;
  };
  struct Install {
    std::string agent_instance_id;
  };
  struct AgentDisconnected {
    std::string agent_instance_id;
    std::string os_session_generation;
    protocol::AgentRole role;
    std::int32_t pid = 0;
  };

  using Variant = std::variant<AgentConnected, AttemptStatus, RegisterInToken, GetRegisterId,
                               PermissionState, ClipboardBridgeEvent, QuickGate, WindowReply,
                               Disconnect, SetUnattended, Install, AgentDisconnected>;
  Variant v;

  // The peer's agent instance id, whatever the variant.
  const std::string& agent_instance_id() const;
  // "AgentConnected", "AttemptStatus", ...
  std::string_view name() const;
};

using AgentIpcEventSender = pelm_base::async::Sender<AgentIpcEvent>;
using AgentIpcEventReceiver = pelm_base::async::Receiver<AgentIpcEvent>;

}  // namespace pelm_service::ipc
