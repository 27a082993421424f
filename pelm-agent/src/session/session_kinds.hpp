// The session kinds an attempt hands its channel to once the operator's
// side has asked for one: remote control, accessibility queries (UIQL) and
// machine-tree snapshots.
#pragma once

#include <string>

#include "pelm-agent/src/attempt/attempt_config.hpp"
#include "pelm-agent/src/attempt/stop_signal.hpp"
#include "pelm-agent/src/net/ws_connection.hpp"
#include "pelm-agent/src/session/signaling.hpp"

namespace pelm_agent::session {

// Remote control with the chosen codec and route policy: the ICE
// configuration from the attempt's TURN credentials, then the custom-video
// session for a custom-video codec and the WebRTC-track session otherwise.
Task<Outcome> run_remote_control(std::string codec, signaling::WebRtcPolicy policy,
                                 AttemptConfig& config, net::WsConnection ws, StopReceiver stop);

// The accessibility-query and machine-tree responders.
Task<Outcome> run_uiql(AttemptConfig& config, net::WsConnection ws, StopReceiver stop);
Task<Outcome> run_machine_tree(AttemptConfig& config, net::WsConnection ws, StopReceiver stop);

}  // namespace pelm_agent::session
