// The WebRTC-track remote-control session: the screen as a send-only video
// track that the media library encodes (H.264 or AV1), control messages on
// "pelm-control", and the clipboard channels. Capture starts once the peer
// connection first reports connected.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "pelm-agent/src/attempt/attempt_config.hpp"
#include "pelm-agent/src/attempt/stop_signal.hpp"
#include "pelm-agent/src/net/ws_connection.hpp"
#include "pelm-agent/src/session/input_state.hpp"
#include "pelm-webrtc/src/types.hpp"

namespace pelm_agent::wrtc_video_stream {
class WrtcVideoStream;
}

namespace pelm_agent::session {

// Mode 1 (H.264 encoders) for "h264" in any letter case, else 2 (AV1).
std::int32_t wrtc_factory_mode(std::string_view codec);

// One binary message of "pelm-control": pointer, keyboard, lock and secure
// attention act (with the "input" grant); every other kind is only logged.
void handle_arc_message_wrtc(std::string_view attempt_id, std::span<const std::uint8_t> bytes,
                             bool input_granted, InputState& input,
                             const wrtc_video_stream::WrtcVideoStream* stream);

Task<Outcome> run_wrtc_session(pelm_webrtc::RtcConfiguration ice, std::string codec,
                               AttemptConfig& config, net::WsConnection ws, StopReceiver stop);

}  // namespace pelm_agent::session
