// The attempt control messages as the session agent reads them, and the
// checks it applies before acting on one. They are defined once, with the
// service's writers, in the local link's library (see there for the rules).
#pragma once

#include "pelm-agent/src/service_ipc/protocol/clipboard_policy.hpp"
#include "pelm-rmm-proto/src/agent_link/attempt.hpp"

namespace pelm_agent::service_ipc::protocol {

namespace agent_link = pelm_rmm_proto::agent_link;

using agent_link::LeaseUpdate;
using agent_link::QuickGateResult;
using agent_link::StartAttempt;
using agent_link::StopAttempt;
using agent_link::TurnCredentials;

using agent_link::Read;

using agent_link::read_lease_update;
using agent_link::read_quick_gate_result;
using agent_link::read_start_attempt;
using agent_link::read_stop_attempt;
using agent_link::read_string_list;
using agent_link::read_turn_credentials;

using agent_link::lease_extension;
using agent_link::lease_update_valid;
using agent_link::quick_gate_result_valid;
using agent_link::start_attempt_identity_valid;
using agent_link::start_attempt_rejection;
using agent_link::stop_attempt_valid;

}  // namespace pelm_agent::service_ipc::protocol
