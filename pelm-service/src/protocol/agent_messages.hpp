// The records that session agents and window processes send to the service,
// and the service's decoders of them. They are defined once, with the
// agents' writers, in the local link's library (see there for the rules).
#pragma once

#include "pelm-rmm-proto/src/agent_link/agent_messages.hpp"

namespace pelm_service::protocol {

namespace agent_link = pelm_rmm_proto::agent_link;

using agent_link::AttemptStatus;
using agent_link::ClipboardBridgeEvent;
using agent_link::Disconnect;
using agent_link::GetRegisterId;
using agent_link::Install;
using agent_link::PermissionState;
using agent_link::QuickGate;
using agent_link::RegisterInToken;
using agent_link::SetUnattended;
using agent_link::WindowReply;

template <class T>
using Decoded = agent_link::Read<T>;

using agent_link::decode_attempt_status;
using agent_link::decode_clipboard_bridge_event;
using agent_link::decode_disconnect;
using agent_link::decode_get_register_id;
using agent_link::decode_install;
using agent_link::decode_permission_state;
using agent_link::decode_quick_gate;
using agent_link::decode_register_in_token;
using agent_link::decode_set_unattended;
using agent_link::decode_window_reply;

}  // namespace pelm_service::protocol
