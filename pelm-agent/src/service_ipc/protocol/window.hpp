// The records that the service sends to the window processes, as the windows
// read them. They are defined once, with the service's writers, in the local
// link's library (see there for the reading rules).
#pragma once

#include "pelm-rmm-proto/src/agent_link/window.hpp"

namespace pelm_agent::service_ipc::protocol {

namespace agent_link = pelm_rmm_proto::agent_link;

using agent_link::DeviceConnection;
using agent_link::DeviceState;
using agent_link::InstallResult;
using agent_link::RegistrationAccepted;
using agent_link::RegistrationError;
using agent_link::RegistrationId;
using agent_link::RegistrationProgress;
using agent_link::RegistrationState;
using agent_link::ShowPermissions;
using agent_link::UnattendedResult;
using agent_link::WindowPrompt;
using agent_link::WindowPromptClosed;

using agent_link::read_device_connection;
using agent_link::read_device_state;
using agent_link::read_install_result;
using agent_link::read_registration_accepted;
using agent_link::read_registration_error;
using agent_link::read_registration_id;
using agent_link::read_registration_progress;
using agent_link::read_registration_state;
using agent_link::read_show_permissions;
using agent_link::read_unattended_result;
using agent_link::read_window_prompt;
using agent_link::read_window_prompt_closed;

using agent_link::kWindowPromptMaxMs;
using agent_link::window_prompt_accepted;
using agent_link::window_prompt_keep_ms;

}  // namespace pelm_agent::service_ipc::protocol
