#include "pelm-agent/src/session/session_kinds.hpp"

#include "pelm-agent/src/machine_tree/session.hpp"
#include "pelm-agent/src/session/signal.hpp"
#include "pelm-agent/src/session/vdc_session.hpp"
#include "pelm-agent/src/session/wrtc_session.hpp"
#include "pelm-agent/src/uiql/session.hpp"

namespace pelm_agent::session {

Task<Outcome> run_remote_control(std::string codec, signaling::WebRtcPolicy policy,
                                 AttemptConfig& config, net::WsConnection ws, StopReceiver stop) {
  pelm_webrtc::RtcConfiguration ice = make_rtc_configuration(policy, config.agent_turn_service);
  if (signaling::is_vdc_codec(codec)) {
    auto out = co_await run_vdc_session(std::move(ice), config, std::move(ws), std::move(stop));
    co_return out;
  }
  auto out = co_await run_wrtc_session(std::move(ice), std::move(codec), config, std::move(ws),
                                       std::move(stop));
  co_return out;
}

Task<Outcome> run_uiql(AttemptConfig& config, net::WsConnection ws, StopReceiver stop) {
  auto out = co_await uiql::run_uiql_session(std::move(ws), std::move(stop), config);
  co_return out;
}

Task<Outcome> run_machine_tree(AttemptConfig& config, net::WsConnection ws, StopReceiver stop) {
  auto out =
      co_await machine_tree::run_machine_tree_session(std::move(ws), std::move(stop), config);
  co_return out;
}

}  // namespace pelm_agent::session
