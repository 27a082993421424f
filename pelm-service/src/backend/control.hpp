// What the runtime asks the backend session to tell the backend: one HTTPS
// call per item of the bounded backend control queue (capacity 128), made by
// the session that is up when the item is taken.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>

#include "pelm-base/src/async/channel.hpp"

namespace pelm_service::backend {

inline constexpr std::size_t kControlQueueCapacity = 128;

struct BackendControl {
  // POST /connections/{id}/reject {"code","reason"}.
  struct Reject {
    std::string service_connection_id;
    std::string code;
    std::string reason;
  };
  // DELETE /connections/{id}/attempt?expected_attempt_id=..&reason=..
  struct CloseAttempt {
    std::string service_connection_id;
    std::string communication_attempt_id;
    std::string reason;
  };
  // POST /connections/{id}/attempt/agent-status
  // {"communication_attempt_id","agent_instance_id","status"[,"reason"]}.
  struct AgentStatus {
    std::string service_connection_id;
    std::string communication_attempt_id;
    std::string agent_instance_id;
    std::string status;
    std::optional<std::string> reason;
  };

  std::variant<Reject, CloseAttempt, AgentStatus> v;
};

// The runtime's name for the same item.
using BackendCommand = BackendControl;

using ControlSender = pelm_base::async::Sender<BackendControl>;
using ControlReceiver = pelm_base::async::Receiver<BackendControl>;

}  // namespace pelm_service::backend
