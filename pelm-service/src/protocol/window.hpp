// The records that the service sends to its window processes (launcher,
// permissions window, registration window) and their writers. They are
// defined once, with the windows' readers, in the local link's library (see
// there for the limits and cuts).
#pragma once

#include "pelm-rmm-proto/src/agent_link/window.hpp"

namespace pelm_service::protocol {

namespace agent_link = pelm_rmm_proto::agent_link;

using agent_link::kFailureCodeMaxBytes;
using agent_link::kFailureMessageMaxBytes;
using agent_link::kNameMaxBytes;
using agent_link::kWindowFrameMaxBytes;

using agent_link::WindowFrame;
using agent_link::WindowFrameError;

// The service's name for one entry of device_state's `connections`.
using DeviceStateConnection = agent_link::DeviceConnection;
using agent_link::device_state_connection;
using agent_link::DeviceState;
using agent_link::sort_device_state_connections;
using agent_link::write_device_state;

using agent_link::PromptKind;
using agent_link::timeout_ms;
using agent_link::write_window_prompt;
using agent_link::write_window_prompt_closed;

using agent_link::InstallOutcome;
using agent_link::UnattendedStatus;
using agent_link::write_install_result;
using agent_link::write_unattended_result;

using agent_link::RegistrationOperation;
using agent_link::write_registration_accepted;
using agent_link::write_registration_error;
using agent_link::write_registration_progress;
using agent_link::write_show_permissions;

}  // namespace pelm_service::protocol
