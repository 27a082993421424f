// The attempt control messages that the service writes to a session agent of
// role "rc" (start_attempt, stop_attempt, lease_update, quick_gate_result)
// and the granted_capabilities fragment shared with the backend's accept
// request. They are defined once, with the agent's readers, in the local
// link's library (see there for the rules).
#pragma once

#include "pelm-rmm-proto/src/agent_link/attempt.hpp"
#include "pelm-service/src/protocol/clipboard_policy.hpp"
#include "pelm-service/src/protocol/json_writer.hpp"

namespace pelm_service::protocol {

namespace agent_link = pelm_rmm_proto::agent_link;

// The TURN relay data of an attempt, handed down by the backend and copied
// into start_attempt unchanged.
using TurnServiceWire = agent_link::TurnCredentials;
using agent_link::QuickGateStatus;
using agent_link::StartAttempt;

using agent_link::to_string;
using agent_link::write_granted_capabilities;
using agent_link::write_lease_update;
using agent_link::write_quick_gate_result;
using agent_link::write_start_attempt;
using agent_link::write_stop_attempt;

}  // namespace pelm_service::protocol
