#include "pelm-agent/src/session/session_kinds.hpp"

namespace pelm_agent::session {

Task<Outcome> run_remote_control(std::string codec, signaling::WebRtcPolicy policy,
                                 AttemptConfig& config, net::WsConnection ws, StopReceiver stop) {
  (void)codec;
  (void)policy;
  (void)config;
  (void)ws;
  (void)stop;
  co_return failure("remote-control session is not built yet");
}

Task<Outcome> run_uiql(AttemptConfig& config, net::WsConnection ws, StopReceiver stop) {
  (void)config;
  (void)ws;
  (void)stop;
  co_return failure("UIQL session is not built yet");
}

Task<Outcome> run_machine_tree(AttemptConfig& config, net::WsConnection ws, StopReceiver stop) {
  (void)config;
  (void)ws;
  (void)stop;
  co_return failure("machine-tree session is not built yet");
}

}  // namespace pelm_agent::session
