// Negotiation of a remote-control session's peer connection over the
// attempt's channel WebSocket: the "signal" message both sides exchange, the
// handler of every channel text while a session runs, and the ICE
// configuration built from the attempt's TURN credentials and route policy.
//
//   {"type":"signal","payload":{"kind":"offer","sdp":"v=0...","candidate":"",
//    "sdp_mid":"","sdp_mline_index":0}}
//
// The agent is always the offerer; it sends "offer" and "candidate" and acts
// on "answer" and "candidate".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "pelm-agent/src/net/ws_connection.hpp"
#include "pelm-agent/src/service_ipc/protocol/attempt.hpp"
#include "pelm-agent/src/session/signaling.hpp"
#include "pelm-base/src/async/channel.hpp"
#include "pelm-base/src/expected.hpp"
#include "pelm-base/src/json/error.hpp"
#include "pelm-webrtc/src/peer_connection.hpp"
#include "pelm-webrtc/src/types.hpp"

namespace pelm_agent::session {

struct AgentSignalPayload {
  std::string kind;
  std::string sdp;
  std::string candidate;
  std::string sdp_mid;
  std::int32_t sdp_mline_index = 0;
};
struct AgentSignalMessage {
  std::string type;
  AgentSignalPayload payload;
};

// The compact text, keys in the order type, payload, kind, sdp, candidate,
// sdp_mid, sdp_mline_index.
std::expected<std::string, pelm_base::json::Error> write_signal_message(
    const AgentSignalPayload& payload);
// Every member required (no nulls, sdp_mline_index a signed 32-bit
// integer), a repeated member refused, members of other names skipped,
// nothing but white space after the object.
std::expected<AgentSignalMessage, pelm_base::json::Error> read_signal_message(
    std::string_view text);

// Queues one signal message on the channel; "websocket is closed" when the
// connection's writer is gone.
std::expected<void, std::string> send_signal(const net::WsConnection& ws, std::string_view kind,
                                             std::string_view sdp, std::string_view candidate,
                                             std::string_view sdp_mid,
                                             std::int32_t sdp_mline_index);

// What a channel text asks of a running session.
struct IgnoreText {};
struct ApplyCandidate {
  std::string candidate;
  std::string sdp_mid;
  std::int32_t sdp_mline_index = 0;
};
struct ApplyAnswer {
  std::string sdp;
};
using ChannelTextAction = std::variant<IgnoreText, ApplyCandidate, ApplyAnswer>;

// Reads one channel text (logging what it ignores); the failure text
// "signal parse: <reader message>" for a malformed signal.
std::expected<ChannelTextAction, std::string> interpret_channel_text(std::string_view attempt_id,
                                                                     std::string_view text);

// interpret_channel_text, then the action on the peer connection: a
// candidate is added (a refusal is logged and dropped), an answer is applied
// and a failure to apply it arrives later on `answer_failures`.
std::expected<void, std::string> handle_channel_text(
    std::string_view attempt_id, pelm_webrtc::PeerConnection& pc, std::string_view text,
    const pelm_base::async::UnboundedSender<std::string>& answer_failures);

// Relay takes TURN URLs only (transport policy 1), direct STUN only, all
// both (policy 0), local none (policy 0). TURN servers carry the user name
// and the password as credential.
pelm_webrtc::RtcConfiguration make_rtc_configuration(
    signaling::WebRtcPolicy policy,
    const std::optional<service_ipc::protocol::TurnCredentials>& turn);

}  // namespace pelm_agent::session
