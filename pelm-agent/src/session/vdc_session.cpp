#include "pelm-agent/src/session/vdc_session.hpp"

#include <optional>
#include <stdexcept>

#include "native/src/webrtc/pelm_webrtc.h"
#include "pelm-agent/src/audio_stream/audio_stream.hpp"
#include "pelm-agent/src/session/rtc_session.hpp"
#include "pelm-agent/src/video_stream/video_stream.hpp"
#include "pelm-base/src/log/log.hpp"
#include "pelm-core/src/arc/arc.hpp"

namespace pelm_agent::session {

namespace log = pelm_base::log;
namespace arc = pelm_core::arc;

namespace {

constexpr std::string_view kTarget = "pelm_agent::session";

const RtcSessionTexts kTexts{
    .factory_failed = "Factory::new: ",
    .offer_created = "offer created",
    .offer_sent = "offer sent",
    .cancelled = "vdc session cancelled",
    .video_failed = "video stream failed",
    .answer_failed = "vdc remote answer failed",
    .ws_closed = "channel WS closed",
    .signaling_state = "pc signaling state",
    .connection_state = "pc connection state",
    .gathering_state = "ice gathering state",
    .remote_channel = "vdc remote data channel",
    .text_ignored = "vdc text data channel message ignored",
    .channel_state = "DC state",
    .log_unread_messages = true,
};

// The custom-video kind: its video and audio channels and their streams.
class VdcSession final : public RtcSession {
 public:
  VdcSession(pelm_webrtc::RtcConfiguration ice, AttemptConfig& config, net::WsConnection ws,
             StopReceiver stop)
      : RtcSession(kTexts, std::move(ice), config, std::move(ws), std::move(stop)) {}

 private:
  std::optional<std::string> create_channels() override;
  std::optional<DisplayRect> display_rect() const override {
    if (!video_) return std::nullopt;
    return video_->shared()->display_rect.load();
  }
  void on_control_message(std::span<const std::uint8_t> bytes) override {
    handle_arc_message(ArcContext{attempt_, video_.get(), &control_, input_granted_, &input_,
                                  &last_key_frame_request_ms_, pelm_time_millis()},
                       bytes);
  }
  Ended on_channel_state(const std::string& label, std::int32_t state) override;
  void on_buffered_amount(const std::string& label) override {
    if (label == "pelm-video" && video_) video_->apply_receive_stats("buffered", nullptr);
  }
  // A larger A1DC message than the peer takes would make its transport close
  // the channel, so the packetizer and the pacer follow the reported size.
  // The channel reports it just before it opens, so it is kept for the
  // stream that starts then.
  void on_max_message_size(const std::string& label, std::uint64_t size) override {
    if (label != "pelm-video") return;
    video_max_message_size_ = static_cast<double>(size);
    if (video_) video_->set_sctp_max_message_size(*video_max_message_size_);
  }
  void drop_media() override {
    audio_.reset();
    video_.reset();
    audio_dc_ = pelm_webrtc::DataChannel();
    video_dc_ = pelm_webrtc::DataChannel();
  }

  bool audio_granted_ = false;
  pelm_webrtc::DataChannel video_dc_;
  pelm_webrtc::DataChannel audio_dc_;
  std::unique_ptr<video_stream::VdcVideoStream> video_;
  std::optional<double> video_max_message_size_;  // as "pelm-video" last reported it
  std::unique_ptr<audio_stream::VdcAudioStream> audio_;
  std::uint64_t last_key_frame_request_ms_ = 0;
};

std::optional<std::string> VdcSession::create_channels() {
  audio_granted_ = config_.allows_capability("audio");
  struct Spec {
    const char* label;
    pelm_webrtc::DataChannelInit init;
    bool flow_events;
    pelm_webrtc::DataChannel* slot;
  };
  const Spec specs[] = {
      {"pelm-control", {.ordered = true}, false, &control_},
      {"pelm-video", {.ordered = false, .max_retransmits = 2}, true, &video_dc_},
      {"pelm-audio", {.ordered = false, .max_retransmits = 0}, false, &audio_dc_},
  };
  for (const Spec& spec : specs) {
    auto channel = pc_->create_data_channel(spec.label, spec.init);
    if (!channel) return std::string(spec.label) + " create: " + channel.error().to_string();
    *spec.slot = std::move(*channel);
  }
  for (const Spec& spec : specs) observe_channel(*spec.slot, spec.label, dc_tx(), spec.flow_events);
  return std::nullopt;
}

RtcSession::Ended VdcSession::on_channel_state(const std::string& label, std::int32_t state) {
  if (label == "pelm-control") {
    if (state == 2 || state == 3) {
      input_.release_injected_input(display_rect());
    } else if (state == 1 && video_) {
      video_->control_channel_opened();
    }
  } else if (label == "pelm-video") {
    if (video_) {
      video_->set_video_open(state == 1);
      if (state != 1) video_->pacer()->clear();
    } else if (state == 1) {
      PELM_INFO(kTarget, "pelm-video DC opened; starting capture+encode+packetize",
                {"attempt", attempt_field()});
      try {
        video_ = video_stream::VdcVideoStream::start(
            video_dc_, control_, {}, attempt_, *video_fail_tx_,
            video_max_message_size_.value_or(pc_->sctp_max_message_size()));
      } catch (const std::exception& e) {
        return end(failure(std::string("video_stream_failed: ") + e.what()));
      }
    }
  } else if (label == "pelm-audio") {
    if (state == 1 && !audio_) {
      if (audio_granted_) {
        PELM_INFO(kTarget, "pelm-audio DC opened; starting system-audio capture + Opus",
                  {"attempt", attempt_field()});
        try {
          audio_ = audio_stream::VdcAudioStream::start(audio_dc_, attempt_);
        } catch (const std::exception& e) {
          // Audio has no way to end the session: it is only missing.
          PELM_WARN(kTarget, "system audio not started", {"attempt", attempt_field()},
                    {"error", log::display(e.what())});
        }
      } else {
        PELM_INFO(kTarget, "pelm-audio DC opened; audio capability not granted",
                  {"attempt", attempt_field()});
      }
    }
  }
  return go_on();
}

}  // namespace

bool key_frame_request_passes(std::uint64_t now_ms, std::uint64_t& last_ms,
                              std::uint64_t& elapsed_ms) {
  elapsed_ms = now_ms >= last_ms ? now_ms - last_ms : 0;
  if (last_ms == 0 || elapsed_ms >= kKeyFrameRequestInterval) {
    last_ms = now_ms;
    return true;
  }
  return false;
}

void handle_arc_message(const ArcContext& cx, std::span<const std::uint8_t> bytes) {
  auto decoded = arc::ArcMessage::decode(bytes);
  const auto attempt = log::display(cx.attempt_id);
  if (!decoded) {
    PELM_WARN(kTarget, "ARC decode failed", {"attempt", attempt},
              {"error", log::display(decoded.error().to_string())});
    return;
  }
  auto* stream = cx.stream;
  auto rect = [&]() -> std::optional<DisplayRect> {
    if (!stream) return std::nullopt;
    return stream->shared()->display_rect.load();
  };
  auto& payload = decoded->payload;
  if (auto* p = std::get_if<arc::PointerControl>(&payload)) {
    if (!cx.input_granted) return;
    if (!stream) {
      PELM_INFO(kTarget, "vdc pointer control ignored: video streamer is not ready",
                {"attempt", attempt});
      return;
    }
    cx.input->pointer_control(*p, *rect());
  } else if (auto* k = std::get_if<arc::KeyboardControl>(&payload)) {
    if (cx.input_granted) cx.input->keyboard_control(*k);
  } else if (std::holds_alternative<arc::VideoKeyFrameRequest>(payload)) {
    if (!stream) return;
    std::uint64_t elapsed = 0;
    if (key_frame_request_passes(cx.now_ms, *cx.last_key_frame_request_ms, elapsed)) {
      PELM_INFO(kTarget, "ARC: VideoKeyFrameRequest -> request_key_frame", {"attempt", attempt});
      stream->request_key_frame();
    } else {
      PELM_DEBUG(kTarget, "vdc key frame request throttled", {"attempt", attempt},
                 {"elapsed_ms", elapsed});
    }
  } else if (auto* stats = std::get_if<arc::VideoReceiveStats>(&payload)) {
    if (stats->version != 1) {
      PELM_INFO(kTarget, "vdc receive stats ignored: unsupported version", {"attempt", attempt},
                {"version", stats->version});
      return;
    }
    if (!stream) return;
    if (cx.control) video_stream::retry_cursor_image(*stream->shared(), *cx.control, cx.attempt_id);
    stream->apply_receive_stats("session", stats);
  } else if (std::holds_alternative<arc::RefreshScreenSources>(payload)) {
    if (stream && stream->capture()) stream->capture()->refresh_screen_sources();
  } else if (auto* select = std::get_if<arc::SelectScreenSource>(&payload)) {
    PELM_INFO(kTarget, "ARC: SelectScreenSource", {"attempt", attempt},
              {"source_id", select->source_id});
    if (!stream) return;
    stream->announce_size_again();
    stream->pacer()->clear();
    if (stream->capture()) {
      stream->capture()->select_source_id(static_cast<std::int64_t>(select->source_id));
    }
    stream->request_key_frame();
  } else if (std::holds_alternative<arc::LockSession>(payload)) {
    if (cx.input_granted) cx.input->lock_session(cx.attempt_id, rect());
  } else if (std::holds_alternative<arc::SecureAttention>(payload)) {
    if (cx.input_granted) cx.input->secure_attention(cx.attempt_id, rect());
  } else {
    PELM_INFO(kTarget, "vdc unknown binary data channel message", {"attempt", attempt},
              {"message", log::display(decoded->name())});
  }
}

Task<Outcome> run_vdc_session(pelm_webrtc::RtcConfiguration ice, AttemptConfig& config,
                              net::WsConnection ws, StopReceiver stop) {
  VdcSession session(std::move(ice), config, std::move(ws), std::move(stop));
  auto outcome = co_await session.run(3);
  co_return outcome;
}

}  // namespace pelm_agent::session
