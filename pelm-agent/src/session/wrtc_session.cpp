#include "pelm-agent/src/session/wrtc_session.hpp"

#include <optional>
#include <stdexcept>

#include "native/src/webrtc/pelm_webrtc.h"
#include "pelm-agent/src/session/rtc_session.hpp"
#include "pelm-agent/src/wrtc_video_stream/wrtc_video_stream.hpp"
#include "pelm-base/src/log/log.hpp"
#include "pelm-base/src/text/utf8.hpp"
#include "pelm-core/src/arc/arc.hpp"
#include "pelm-core/src/bitrate/bitrate.hpp"

namespace pelm_agent::session {

namespace log = pelm_base::log;
namespace arc = pelm_core::arc;

namespace {

constexpr std::string_view kTarget = "pelm_agent::session";

std::optional<DisplayRect> rect_of(const wrtc_video_stream::WrtcVideoStream* stream) {
  if (!stream) return std::nullopt;
  return stream->pointer_rect();
}

const RtcSessionTexts kTexts{
    .factory_failed = "Factory::with_codec: ",
    .offer_created = "offer created (wrtc)",
    .offer_sent = "offer sent (wrtc)",
    .cancelled = "wrtc session cancelled",
    .video_failed = "wrtc video stream failed",
    .answer_failed = "webrtc remote answer failed",
    .ws_closed = "wrtc channel WS closed",
    .signaling_state = "wrtc signaling state",
    .connection_state = "wrtc pc state",
    .gathering_state = "wrtc ice gathering state",
    .remote_channel = "webrtc remote data channel",
    .text_ignored = "webrtc text data channel message ignored",
    .channel_state = "wrtc DC state",
};

// The WebRTC-track kind: the video source and track, and the capture
// pipeline that feeds it once the connection is up.
class WrtcSession final : public RtcSession {
 public:
  WrtcSession(pelm_webrtc::RtcConfiguration ice, std::string codec, AttemptConfig& config,
              net::WsConnection ws, StopReceiver stop)
      : RtcSession(kTexts, std::move(ice), config, std::move(ws), std::move(stop)),
        codec_(std::move(codec)) {}

  const std::string& codec() const { return codec_; }

 private:
  std::optional<std::string> create_channels() override {
    auto control = pc_->create_data_channel("pelm-control", {.ordered = true});
    if (!control) return "pelm-control create: " + control.error().to_string();
    control_ = std::move(*control);
    observe_channel(control_, "pelm-control", dc_tx(), false);
    return std::nullopt;
  }
  std::optional<std::string> add_media() override;
  std::optional<DisplayRect> display_rect() const override { return rect_of(video_.get()); }
  Ended on_connection_state(std::int32_t state) override;
  void on_control_message(std::span<const std::uint8_t> bytes) override {
    handle_arc_message_wrtc(attempt_, bytes, input_granted_, input_, video_.get());
  }
  Ended on_channel_state(const std::string& label, std::int32_t state) override {
    if (label == "pelm-control" && (state == 2 || state == 3)) {
      input_.release_injected_input(rect_of(video_.get()));
    }
    return go_on();
  }
  void drop_media() override {
    video_.reset();
    if (source_ != nullptr) pelm_video_source_release(std::exchange(source_, nullptr));
  }

  std::string codec_;
  pelm_video_source* source_ = nullptr;
  std::unique_ptr<wrtc_video_stream::WrtcVideoStream> video_;
};

std::optional<std::string> WrtcSession::add_media() {
  source_ = pelm_video_source_create();
  if (source_ == nullptr) {
    return "VideoSource::new: internal: pelm_video_source_create returned NULL";
  }
  std::optional<std::pair<std::int32_t, std::int32_t>> limit;
  if (wrtc_factory_mode(codec_) == 1) {
    limit.emplace(1920, 1080);
    PELM_INFO(kTarget, "webrtc h264 send constraints: max_resolution=1920x1080",
              {"attempt", attempt_field()});
  }
  auto track = pc_->add_video_track(source_, "pelm-wgc-screen", "pelm-screen", limit);
  if (!track) return "add_video_track: " + track.error().to_string();
  // The encoder gets its bitrate with the first frame: the custom video's
  // start and range. (Left to itself the library starts the estimate low and
  // the encoder without a maximum, and a large screen then comes at about a
  // frame a second.)
  // A refusal leaves the track to the library's own start: the session goes on.
  const pelm_core::bitrate::Settings rates{};
  if (auto set = pc_->set_video_bitrate(static_cast<std::int32_t>(rates.min_bps),
                                        static_cast<std::int32_t>(rates.start_bps),
                                        static_cast<std::int32_t>(rates.max_bps));
      !set) {
    PELM_WARN(kTarget, "wrtc video bitrate refused", {"attempt", attempt_field()},
              {"error", log::display(set.error().to_string())});
  } else {
    PELM_INFO(kTarget, "wrtc video bitrate", {"attempt", attempt_field()},
              {"start_kbps", rates.start_bps / 1000}, {"max_kbps", rates.max_bps / 1000});
  }
  PELM_INFO(kTarget, "wrtc video track attached", {"attempt", attempt_field()}, {"codec", codec_});
  return std::nullopt;
}

RtcSession::Ended WrtcSession::on_connection_state(std::int32_t state) {
  if (state == 2 && !video_) {
    PELM_INFO(kTarget, "wrtc pc connected; starting capture+I420 pipeline",
              {"attempt", attempt_field()});
    try {
      video_ = wrtc_video_stream::WrtcVideoStream::start(pelm_video_source_addref(source_),
                                                         attempt_, *video_fail_tx_);
    } catch (const std::exception& e) {
      return end(failure(std::string("video_stream_failed: ") + e.what()));
    }
  }
  return go_on();
}

}  // namespace

std::int32_t wrtc_factory_mode(std::string_view codec) {
  return pelm_base::text::eq_ignore_ascii_case(codec, "h264") ? 1 : 2;
}

void handle_arc_message_wrtc(std::string_view attempt_id, std::span<const std::uint8_t> bytes,
                             bool input_granted, InputState& input,
                             const wrtc_video_stream::WrtcVideoStream* stream) {
  auto decoded = arc::ArcMessage::decode(bytes);
  const auto attempt = log::display(attempt_id);
  if (!decoded) {
    PELM_WARN(kTarget, "wrtc ARC decode failed", {"attempt", attempt},
              {"error", log::display(decoded.error().to_string())});
    return;
  }
  auto& payload = decoded->payload;
  if (auto* p = std::get_if<arc::PointerControl>(&payload)) {
    if (!input_granted) return;
    if (!stream) {
      PELM_INFO(kTarget, "pointer control ignored: video source is not ready",
                {"attempt", attempt});
      return;
    }
    input.pointer_control(*p, *rect_of(stream));
  } else if (auto* k = std::get_if<arc::KeyboardControl>(&payload)) {
    if (input_granted) input.keyboard_control(*k);
  } else if (std::holds_alternative<arc::LockSession>(payload)) {
    if (input_granted) input.lock_session(attempt_id, rect_of(stream));
  } else if (std::holds_alternative<arc::SecureAttention>(payload)) {
    if (input_granted) input.secure_attention(attempt_id, rect_of(stream));
  } else {
    PELM_INFO(kTarget, "wrtc unknown binary data channel message", {"attempt", attempt},
              {"message", log::display(decoded->name())});
  }
}

Task<Outcome> run_wrtc_session(pelm_webrtc::RtcConfiguration ice, std::string codec,
                               AttemptConfig& config, net::WsConnection ws, StopReceiver stop) {
  WrtcSession session(std::move(ice), std::move(codec), config, std::move(ws), std::move(stop));
  auto outcome = co_await session.run(wrtc_factory_mode(session.codec()));
  co_return outcome;
}

}  // namespace pelm_agent::session
