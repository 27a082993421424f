// One communication attempt, from its channel WebSocket to its session:
// open the channel, attach with the one-time ticket (then wiped), pass the
// quick gate when there is one, wait for the operator side's start message,
// check the "video" grant and hand the channel to the session kind asked
// for. Every wait races the attempt's stop signal; a stop ends the attempt
// with success at once.
#pragma once

#include <functional>
#include <string>
#include <variant>

#include "pelm-agent/src/attempt/attempt_config.hpp"
#include "pelm-agent/src/attempt/stop_signal.hpp"
#include "pelm-agent/src/net/ws_connection.hpp"
#include "pelm-agent/src/session/quick_gate.hpp"
#include "pelm-agent/src/session/signaling.hpp"

namespace pelm_agent::session {

struct RemoteControlStart {
  std::string codec;
  signaling::WebRtcPolicy policy = signaling::WebRtcPolicy::Relay;
};
struct UiqlStart {};
struct MachineTreeStart {};
using StartRequest = std::variant<RemoteControlStart, UiqlStart, MachineTreeStart>;

struct StartStopped {};
struct StartFailed {
  std::string reason;
};
using StartWait = std::variant<StartRequest, StartStopped, StartFailed>;

// Reads the channel's events until the operator side's start message.
Task<StartWait> wait_for_start_rc(net::WsConnection& ws, StopReceiver stop);

struct AttemptOptions {
  // Opens the channel WebSocket (net::connect when empty).
  std::function<Task<std::expected<net::WsConnection, net::WsError>>(std::string)> connect;
  QuickGateTimes gate_times;
  // Runs the remote-control session (run_remote_control when empty).
  std::function<Task<Outcome>(std::string codec, signaling::WebRtcPolicy policy,
                              AttemptConfig& config, net::WsConnection ws, StopReceiver stop)>
      remote_control;
};

Task<Outcome> run_attempt(AttemptConfig config, StopReceiver stop, AttemptOptions options = {});

}  // namespace pelm_agent::session
