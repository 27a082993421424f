// The records that session agents and window processes write to the
// service, and their writers. They are defined once, with the service's
// decoders, in the local link's library (see there for the rules).
#pragma once

#include "pelm-rmm-proto/src/agent_link/agent_messages.hpp"

namespace pelm_agent::service_ipc::protocol {

namespace agent_link = pelm_rmm_proto::agent_link;

using agent_link::Written;

using agent_link::AttemptStatus;
using agent_link::Disconnect;
using agent_link::GetRegisterId;
using agent_link::Install;
using agent_link::PermissionState;
using agent_link::QuickGate;
using agent_link::RegisterInToken;
using agent_link::SetUnattended;
using agent_link::WindowReply;

using agent_link::write_attempt_status;
using agent_link::write_disconnect;
using agent_link::write_get_register_id;
using agent_link::write_install;
using agent_link::write_permission_state;
using agent_link::write_quick_gate;
using agent_link::write_register_in_token;
using agent_link::write_set_unattended;
using agent_link::write_window_reply;

}  // namespace pelm_agent::service_ipc::protocol
