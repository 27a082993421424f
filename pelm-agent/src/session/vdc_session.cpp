#include "pelm-agent/src/session/vdc_session.hpp"

#include <optional>
#include <stdexcept>

#include "native/src/webrtc/pelm_webrtc.h"
#include "pelm-agent/src/audio_stream/audio_stream.hpp"
#include "pelm-agent/src/session/channel_texts.hpp"
#include "pelm-agent/src/session/observers.hpp"
#include "pelm-agent/src/session/session_clipboard.hpp"
#include "pelm-agent/src/session/signal.hpp"
#include "pelm-agent/src/video_stream/video_stream.hpp"
#include "pelm-base/src/async/select.hpp"
#include "pelm-base/src/log/log.hpp"
#include "pelm-core/src/arc/arc.hpp"

namespace pelm_agent::session {

namespace async = pelm_base::async;
namespace log = pelm_base::log;
namespace arc = pelm_core::arc;

namespace {

constexpr std::string_view kTarget = "pelm_agent::session";

using Ended = std::optional<Outcome>;
Ended go_on() { return std::nullopt; }
Ended end(Outcome outcome) { return Ended(std::move(outcome)); }

// Everything one custom-video session owns, torn down in its fixed order.
class VdcSession {
 public:
  VdcSession(pelm_webrtc::RtcConfiguration ice, AttemptConfig& config, net::WsConnection ws,
             StopReceiver stop)
      : ice_(std::move(ice)),
        config_(config),
        attempt_(config.communication_attempt_id),
        ws_(std::move(ws)),
        stop_(std::move(stop)) {}

  Task<Outcome> run();

 private:
  log::Display attempt_field() const { return log::display(attempt_); }
  std::optional<DisplayRect> display_rect() const {
    if (!video_) return std::nullopt;
    return video_->shared()->display_rect.load();
  }

  std::optional<std::string> set_up();
  Ended on_ws(std::optional<net::WsEvent> event);
  Ended on_pc(PcEvt& event);
  Ended on_clipboard(clipboard::channels::ClipboardEvent event);
  Ended on_dc(DcEvt event);
  Ended on_dc_state(dc_evt::State& state);
  void tear_down(bool release_input);

  pelm_webrtc::RtcConfiguration ice_;
  AttemptConfig& config_;
  std::string attempt_;
  net::WsConnection ws_;
  StopReceiver stop_;

  bool input_granted_ = false;
  bool audio_granted_ = false;
  std::optional<pelm_webrtc::Factory> factory_;
  std::optional<async::Receiver<PcEvt>> pc_rx_;
  std::optional<async::UnboundedSender<DcEvt>> dc_tx_;
  std::optional<async::Receiver<DcEvt>> dc_rx_;
  std::optional<pelm_webrtc::PeerConnection> pc_;
  pelm_webrtc::DataChannel control_;
  pelm_webrtc::DataChannel video_dc_;
  pelm_webrtc::DataChannel audio_dc_;
  std::optional<SessionClipboard> clipboard_;
  // Stands in for the clipboard events while there are no clipboard
  // channels; it never yields (its sender is kept).
  std::pair<async::UnboundedSender<clipboard::channels::ClipboardEvent>,
            async::Receiver<clipboard::channels::ClipboardEvent>>
      idle_clipboard_ = async::unbounded_channel<clipboard::channels::ClipboardEvent>();
  std::optional<async::UnboundedSender<std::string>> video_fail_tx_;
  std::optional<async::Receiver<std::string>> video_fail_rx_;
  std::optional<async::UnboundedSender<std::string>> answer_fail_tx_;
  std::optional<async::Receiver<std::string>> answer_fail_rx_;
  std::unique_ptr<video_stream::VdcVideoStream> video_;
  std::unique_ptr<audio_stream::VdcAudioStream> audio_;
  InputState input_;
  std::uint64_t last_key_frame_request_ms_ = 0;
  std::optional<pelm_webrtc::SessionDescription> offer_;
};

std::optional<std::string> VdcSession::set_up() {
  input_granted_ = config_.allows_capability("input");
  audio_granted_ = config_.allows_capability("audio");

  auto factory = pelm_webrtc::Factory::create(3);
  if (!factory) return "Factory::new: " + factory.error().to_string();
  factory_.emplace(std::move(*factory));

  auto [pc_tx, pc_rx] = async::unbounded_channel<PcEvt>();
  pc_rx_.emplace(std::move(pc_rx));
  auto [dc_tx, dc_rx] = async::unbounded_channel<DcEvt>();
  dc_tx_.emplace(std::move(dc_tx));
  dc_rx_.emplace(std::move(dc_rx));

  auto pc = pelm_webrtc::PeerConnection::create(factory_->raw(), ice_,
                                                std::make_unique<PcObserverImpl>(std::move(pc_tx)));
  if (!pc) return "PeerConnection::new: " + pc.error().to_string();
  pc_.emplace(std::move(*pc));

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
  for (const Spec& spec : specs) observe_channel(*spec.slot, spec.label, *dc_tx_, spec.flow_events);

  auto clipboard = create_clipboard_channels(*pc_, config_, *dc_tx_);
  if (!clipboard) return std::move(clipboard.error());
  if (*clipboard) clipboard_.emplace(std::move(**clipboard));

  auto [vf_tx, vf_rx] = async::unbounded_channel<std::string>();
  video_fail_tx_.emplace(std::move(vf_tx));
  video_fail_rx_.emplace(std::move(vf_rx));
  auto [af_tx, af_rx] = async::unbounded_channel<std::string>();
  answer_fail_tx_.emplace(std::move(af_tx));
  answer_fail_rx_.emplace(std::move(af_rx));
  return std::nullopt;
}

Task<Outcome> VdcSession::run() {
  if (auto failed = set_up()) {
    tear_down(false);
    co_return failure(std::move(*failed));
  }

  auto offer = co_await pc_->create_offer();
  if (!offer) {
    tear_down(true);
    co_return failure("create_offer: " + offer.error());
  }
  offer_.emplace(std::move(*offer));
  PELM_INFO(kTarget, "offer created", {"attempt", attempt_field()},
            {"sdp_type", log::display(pelm_webrtc::sdp_type_name(offer_->type))});
  std::string local_sdp = offer_->sdp;
  auto set = co_await pc_->set_local_description(offer_->type, std::move(local_sdp));
  if (!set) {
    tear_down(true);
    co_return failure("set_local_description: " + set.error());
  }
  auto sent = send_signal(ws_, "offer", offer_->sdp, "", "", 0);
  if (!sent) {
    tear_down(true);
    co_return failure(std::move(sent.error()));
  }
  PELM_INFO(kTarget, "offer sent", {"attempt", attempt_field()});

  // A stop signal whose owner went away without raising it stays ready for
  // ever; from then on it takes no part, so that it cannot starve the rest.
  bool stop_live = true;
  async::Receiver<clipboard::channels::ClipboardEvent>& clip_rx =
      clipboard_ ? clipboard_->events : idle_clipboard_.second;
  Outcome outcome = success();
  for (;;) {
    auto r = co_await async::select_in_order(
        async::enabled(stop_live, stop_.source()), async::on(*video_fail_rx_),
        async::on(*answer_fail_rx_), async::on(ws_.events()), async::on(*pc_rx_),
        async::enabled(clipboard_.has_value(), async::on(clip_rx)), async::on(*dc_rx_));
    Ended ended;
    switch (r.index()) {
      case 0:
        if (std::get<0>(r) == StopCause::Raised) {
          PELM_INFO(kTarget, "vdc session cancelled", {"attempt", attempt_field()});
          ended = end(success());
        } else {
          stop_live = false;
        }
        break;
      case 1:
        if (auto& text = std::get<1>(r)) {
          PELM_WARN(kTarget, "video stream failed", {"attempt", attempt_field()},
                    {"reason", log::display(*text)});
          ended = end(failure("video_stream_failed: " + *text));
        }
        break;
      case 2:
        if (auto& text = std::get<2>(r)) {
          PELM_WARN(kTarget, "vdc remote answer failed", {"attempt", attempt_field()},
                    {"error", log::display(*text)});
          ended = end(failure("remote_answer_failed: " + *text));
        }
        break;
      case 3:
        ended = on_ws(std::move(std::get<3>(r)));
        break;
      case 4:
        if (auto& event = std::get<4>(r)) ended = on_pc(*event);
        break;
      case 5:
        if (auto& event = std::get<5>(r)) ended = on_clipboard(std::move(*event));
        break;
      case 6:
        if (auto& event = std::get<6>(r)) ended = on_dc(std::move(*event));
        break;
    }
    if (ended) {
      outcome = std::move(*ended);
      break;
    }
  }
  tear_down(true);
  co_return outcome;
}

Ended VdcSession::on_ws(std::optional<net::WsEvent> event) {
  if (!event) {
    PELM_INFO(kTarget, "channel WS closed", {"attempt", attempt_field()});
    return end(success());
  }
  switch (event->kind) {
    case net::WsEvent::Kind::Text: {
      const std::string_view text(event->data.data(), event->data.size());
      auto handled = handle_channel_text(attempt_, *pc_, text, *answer_fail_tx_);
      if (!handled) return end(failure(std::move(handled.error())));
      return go_on();
    }
    case net::WsEvent::Kind::Closed:
      PELM_INFO(kTarget, "channel WS closed", {"attempt", attempt_field()},
                {"code", log::display(close_code_text(event->close_code))},
                {"reason", event->close_reason});
      return end(success());
    default:
      return go_on();
  }
}

Ended VdcSession::on_pc(PcEvt& event) {
  if (auto* s = std::get_if<pc_evt::Signaling>(&event)) {
    PELM_DEBUG(kTarget, "pc signaling state", {"attempt", attempt_field()},
               {"state", log::display(signaling_state_name(s->state))});
  } else if (auto* c = std::get_if<pc_evt::Connection>(&event)) {
    PELM_INFO(kTarget, "pc connection state", {"attempt", attempt_field()},
              {"state", log::display(connection_state_name(c->state))});
    if (c->state == 5) return end(success());
    if (c->state == 4) return end(failure("peer_connection_failed"));
  } else if (auto* g = std::get_if<pc_evt::Gathering>(&event)) {
    PELM_DEBUG(kTarget, "ice gathering state", {"attempt", attempt_field()},
               {"state", log::display(gathering_state_name(g->state))});
  } else if (auto* cand = std::get_if<pc_evt::Candidate>(&event)) {
    auto sent =
        send_signal(ws_, "candidate", "", cand->candidate, cand->sdp_mid, cand->sdp_mline_index);
    if (!sent) return end(failure(std::move(sent.error())));
  } else if (auto* dc = std::get_if<pc_evt::DataChannel>(&event)) {
    PELM_INFO(kTarget, "vdc remote data channel", {"attempt", attempt_field()},
              {"label", dc->channel.label()});
    dc->channel.close();
    dc->channel = pelm_webrtc::DataChannel();
  }
  return go_on();
}

Ended VdcSession::on_clipboard(clipboard::channels::ClipboardEvent event) {
  if (!clipboard_) return go_on();
  if (clipboard_->channels->handle_event(std::move(event))) {
    return end(failure("clipboard_channel_failed"));
  }
  return go_on();
}

Ended VdcSession::on_dc(DcEvt event) {
  if (auto* m = std::get_if<dc_evt::Message>(&event)) {
    const auto clip = clipboard_channel_of(m->label);
    if (m->label == "pelm-control") {
      if (m->binary) {
        handle_arc_message(ArcContext{attempt_, video_.get(), &control_, input_granted_, &input_,
                                      &last_key_frame_request_ms_, pelm_time_millis()},
                           m->bytes);
      } else {
        PELM_INFO(kTarget, "vdc text data channel message ignored", {"attempt", attempt_field()},
                  {"bytes", m->bytes.size()});
      }
    } else if (clip && clipboard_) {
      clipboard_->channels->handle_dc_message(*clip, m->bytes, m->binary);
    } else {
      PELM_DEBUG(kTarget, "DC inbound", {"attempt", attempt_field()}, {"channel", m->label},
                 {"bytes", m->bytes.size()});
    }
    return go_on();
  }
  if (auto* s = std::get_if<dc_evt::State>(&event)) return on_dc_state(*s);
  if (auto* b = std::get_if<dc_evt::BufferedAmount>(&event)) {
    if (b->label == "pelm-video") {
      if (video_) video_->apply_receive_stats("buffered", nullptr);
    } else if (auto clip = clipboard_channel_of(b->label); clip && clipboard_) {
      clipboard_->channels->on_buffered_amount_low(*clip);
    }
    return go_on();
  }
  if (auto* size = std::get_if<dc_evt::MaxMessageSize>(&event)) {
    if (clipboard_channel_of(size->label) && clipboard_) {
      clipboard_->channels->set_message_limit(clipboard_message_limit(size->size));
    }
  }
  return go_on();
}

Ended VdcSession::on_dc_state(dc_evt::State& s) {
  PELM_INFO(kTarget, "DC state", {"attempt", attempt_field()}, {"channel", s.label},
            {"state", log::display(channel_state_name(s.state))});
  if (auto clip = clipboard_channel_of(s.label); clip && clipboard_) {
    clipboard_->channels->handle_dc_state(*clip, s.state, pc_->sctp_max_message_size());
    return go_on();
  }
  if (s.label == "pelm-control") {
    if (s.state == 2 || s.state == 3) {
      input_.release_injected_input(display_rect());
    } else if (s.state == 1 && video_) {
      video_->control_channel_opened();
    }
  } else if (s.label == "pelm-video") {
    if (video_) {
      video_->set_video_open(s.state == 1);
      if (s.state != 1) video_->pacer()->clear();
    } else if (s.state == 1) {
      PELM_INFO(kTarget, "pelm-video DC opened; starting capture+encode+packetize",
                {"attempt", attempt_field()});
      try {
        video_ = video_stream::VdcVideoStream::start(video_dc_, control_, {}, attempt_,
                                                     *video_fail_tx_, pc_->sctp_max_message_size());
      } catch (const std::exception& e) {
        return end(failure(std::string("video_stream_failed: ") + e.what()));
      }
    }
  } else if (s.label == "pelm-audio") {
    if (s.state == 1 && !audio_) {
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

void VdcSession::tear_down(bool release_input) {
  if (release_input) input_.release_injected_input(display_rect());
  if (release_input && clipboard_) {
    auto taken = std::move(*clipboard_);
    clipboard_.reset();
    taken.channels->stop();
  }
  clipboard_.reset();
  offer_.reset();
  answer_fail_rx_.reset();
  answer_fail_tx_.reset();
  video_fail_rx_.reset();
  video_fail_tx_.reset();
  audio_.reset();
  video_.reset();
  audio_dc_ = pelm_webrtc::DataChannel();
  video_dc_ = pelm_webrtc::DataChannel();
  control_ = pelm_webrtc::DataChannel();
  pc_.reset();
  dc_rx_.reset();
  dc_tx_.reset();
  pc_rx_.reset();
  factory_.reset();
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
  auto outcome = co_await session.run();
  co_return outcome;
}

}  // namespace pelm_agent::session
