// The custom-video remote-control session: the screen as AV1 frames in
// A1DC packets on "pelm-video", system audio as Opus on "pelm-audio",
// control messages on "pelm-control", and the clipboard channels, over one
// peer connection in which the agent is the offerer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "pelm-agent/src/attempt/attempt_config.hpp"
#include "pelm-agent/src/attempt/stop_signal.hpp"
#include "pelm-agent/src/net/ws_connection.hpp"
#include "pelm-agent/src/session/input_state.hpp"
#include "pelm-webrtc/src/data_channel.hpp"
#include "pelm-webrtc/src/types.hpp"

namespace pelm_agent::video_stream {
class VdcVideoStream;
}

namespace pelm_agent::session {

inline constexpr std::uint64_t kKeyFrameRequestInterval = 2000;  // ms

// The key-frame throttle: true (and `last_ms` := now) for the first request
// or one at least 2000 ms after the last one that passed; else false with
// the elapsed time in `elapsed_ms` (0 when the clock went back).
bool key_frame_request_passes(std::uint64_t now_ms, std::uint64_t& last_ms,
                              std::uint64_t& elapsed_ms);

// A request that the throttle holds back is kept rather than dropped: the
// operator's side may ask only once, and waits for the key frame. It
// reaches the encoder when the window ends (at `last_ms` + 2000, which
// becomes `last_ms`, so the window runs on from it), and later requests
// within the window are answered by it. The time it is due, or nothing
// when one is kept already (`last_ms` lies ahead).
std::optional<std::uint64_t> defer_key_frame_request(std::uint64_t now_ms, std::uint64_t& last_ms);

// What one control message may act on.
struct ArcContext {
  std::string_view attempt_id;
  video_stream::VdcVideoStream* stream = nullptr;  // none before "pelm-video" opens
  const pelm_webrtc::DataChannel* control = nullptr;
  bool input_granted = false;
  InputState* input = nullptr;
  std::uint64_t* last_key_frame_request_ms = nullptr;
  std::uint64_t now_ms = 0;
};

// One binary message of "pelm-control".
void handle_arc_message(const ArcContext& context, std::span<const std::uint8_t> bytes);

Task<Outcome> run_vdc_session(pelm_webrtc::RtcConfiguration ice, AttemptConfig& config,
                              net::WsConnection ws, StopReceiver stop);

}  // namespace pelm_agent::session
