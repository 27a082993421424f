#include "pelm-agent/src/session/wrtc_session.hpp"

#include <optional>
#include <stdexcept>

#include "native/src/webrtc/pelm_webrtc.h"
#include "pelm-agent/src/session/channel_texts.hpp"
#include "pelm-agent/src/session/observers.hpp"
#include "pelm-agent/src/session/session_clipboard.hpp"
#include "pelm-agent/src/session/signal.hpp"
#include "pelm-agent/src/wrtc_video_stream/wrtc_video_stream.hpp"
#include "pelm-base/src/async/select.hpp"
#include "pelm-base/src/log/log.hpp"
#include "pelm-base/src/text/utf8.hpp"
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

std::optional<DisplayRect> rect_of(const wrtc_video_stream::WrtcVideoStream* stream) {
  if (!stream) return std::nullopt;
  return stream->shared()->display_rect.load();
}

class WrtcSession {
 public:
  WrtcSession(pelm_webrtc::RtcConfiguration ice, std::string codec, AttemptConfig& config,
              net::WsConnection ws, StopReceiver stop)
      : ice_(std::move(ice)),
        codec_(std::move(codec)),
        config_(config),
        attempt_(config.communication_attempt_id),
        ws_(std::move(ws)),
        stop_(std::move(stop)) {}

  Task<Outcome> run();

 private:
  log::Display attempt_field() const { return log::display(attempt_); }

  std::optional<std::string> set_up();
  Ended on_ws(std::optional<net::WsEvent> event);
  Ended on_pc(PcEvt& event);
  Ended on_clipboard(clipboard::channels::ClipboardEvent event);
  Ended on_dc(DcEvt& event);
  void tear_down(bool release_input);

  pelm_webrtc::RtcConfiguration ice_;
  std::string codec_;
  AttemptConfig& config_;
  std::string attempt_;
  net::WsConnection ws_;
  StopReceiver stop_;

  bool input_granted_ = false;
  std::optional<pelm_webrtc::Factory> factory_;
  std::optional<async::Receiver<PcEvt>> pc_rx_;
  std::optional<async::UnboundedSender<DcEvt>> dc_tx_;
  std::optional<async::Receiver<DcEvt>> dc_rx_;
  std::optional<pelm_webrtc::PeerConnection> pc_;
  pelm_webrtc::DataChannel control_;
  std::optional<SessionClipboard> clipboard_;
  // Stands in for the clipboard events while there are no clipboard
  // channels; it never yields (its sender is kept).
  std::pair<async::UnboundedSender<clipboard::channels::ClipboardEvent>,
            async::Receiver<clipboard::channels::ClipboardEvent>>
      idle_clipboard_ = async::unbounded_channel<clipboard::channels::ClipboardEvent>();
  pelm_video_source* source_ = nullptr;
  std::optional<async::UnboundedSender<std::string>> video_fail_tx_;
  std::optional<async::Receiver<std::string>> video_fail_rx_;
  std::optional<async::UnboundedSender<std::string>> answer_fail_tx_;
  std::optional<async::Receiver<std::string>> answer_fail_rx_;
  std::unique_ptr<wrtc_video_stream::WrtcVideoStream> video_;
  InputState input_;
  std::optional<pelm_webrtc::SessionDescription> offer_;
};

std::optional<std::string> WrtcSession::set_up() {
  input_granted_ = config_.allows_capability("input");
  const std::int32_t mode = wrtc_factory_mode(codec_);
  const bool h264 = mode == 1;

  auto factory = pelm_webrtc::Factory::create(mode);
  if (!factory) return "Factory::with_codec: " + factory.error().to_string();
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

  auto control = pc_->create_data_channel("pelm-control", {.ordered = true});
  if (!control) return "pelm-control create: " + control.error().to_string();
  control_ = std::move(*control);
  observe_channel(control_, "pelm-control", *dc_tx_, false);

  auto clipboard = create_clipboard_channels(*pc_, config_, *dc_tx_);
  if (!clipboard) return std::move(clipboard.error());
  if (*clipboard) clipboard_.emplace(std::move(**clipboard));

  source_ = pelm_video_source_create();
  if (source_ == nullptr) {
    return "VideoSource::new: internal: pelm_video_source_create returned NULL";
  }
  std::optional<std::pair<std::int32_t, std::int32_t>> limit;
  if (h264) {
    limit.emplace(1920, 1080);
    PELM_INFO(kTarget, "webrtc h264 send constraints: max_resolution=1920x1080",
              {"attempt", attempt_field()});
  }
  auto track = pc_->add_video_track(source_, "pelm-wgc-screen", "pelm-screen", limit);
  if (!track) return "add_video_track: " + track.error().to_string();
  PELM_INFO(kTarget, "wrtc video track attached", {"attempt", attempt_field()}, {"codec", codec_});

  auto [vf_tx, vf_rx] = async::unbounded_channel<std::string>();
  video_fail_tx_.emplace(std::move(vf_tx));
  video_fail_rx_.emplace(std::move(vf_rx));
  auto [af_tx, af_rx] = async::unbounded_channel<std::string>();
  answer_fail_tx_.emplace(std::move(af_tx));
  answer_fail_rx_.emplace(std::move(af_rx));
  return std::nullopt;
}

Task<Outcome> WrtcSession::run() {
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
  PELM_INFO(kTarget, "offer created (wrtc)", {"attempt", attempt_field()},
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
  PELM_INFO(kTarget, "offer sent (wrtc)", {"attempt", attempt_field()});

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
          PELM_INFO(kTarget, "wrtc session cancelled", {"attempt", attempt_field()});
          ended = end(success());
        } else {
          stop_live = false;
        }
        break;
      case 1:
        if (auto& text = std::get<1>(r)) {
          PELM_WARN(kTarget, "wrtc video stream failed", {"attempt", attempt_field()},
                    {"reason", log::display(*text)});
          ended = end(failure("video_stream_failed: " + *text));
        }
        break;
      case 2:
        if (auto& text = std::get<2>(r)) {
          PELM_WARN(kTarget, "webrtc remote answer failed", {"attempt", attempt_field()},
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
        if (auto& event = std::get<6>(r)) ended = on_dc(*event);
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

Ended WrtcSession::on_ws(std::optional<net::WsEvent> event) {
  if (!event) {
    PELM_INFO(kTarget, "wrtc channel WS closed", {"attempt", attempt_field()});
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
      PELM_INFO(kTarget, "wrtc channel WS closed", {"attempt", attempt_field()},
                {"code", log::display(close_code_text(event->close_code))},
                {"reason", event->close_reason});
      return end(success());
    default:
      return go_on();
  }
}

Ended WrtcSession::on_pc(PcEvt& event) {
  if (auto* s = std::get_if<pc_evt::Signaling>(&event)) {
    PELM_DEBUG(kTarget, "wrtc signaling state", {"attempt", attempt_field()},
               {"state", log::display(signaling_state_name(s->state))});
  } else if (auto* c = std::get_if<pc_evt::Connection>(&event)) {
    PELM_INFO(kTarget, "wrtc pc state", {"attempt", attempt_field()},
              {"state", log::display(connection_state_name(c->state))});
    if (c->state == 2 && !video_) {
      PELM_INFO(kTarget, "wrtc pc connected; starting capture+I420 pipeline",
                {"attempt", attempt_field()});
      try {
        video_ = wrtc_video_stream::WrtcVideoStream::start(pelm_video_source_addref(source_),
                                                           attempt_, *video_fail_tx_);
      } catch (const std::exception& e) {
        return end(failure(std::string("video_stream_failed: ") + e.what()));
      }
    }
    if (c->state == 5) return end(success());
    if (c->state == 4) return end(failure("peer_connection_failed"));
  } else if (auto* g = std::get_if<pc_evt::Gathering>(&event)) {
    PELM_DEBUG(kTarget, "wrtc ice gathering state", {"attempt", attempt_field()},
               {"state", log::display(gathering_state_name(g->state))});
  } else if (auto* cand = std::get_if<pc_evt::Candidate>(&event)) {
    auto sent =
        send_signal(ws_, "candidate", "", cand->candidate, cand->sdp_mid, cand->sdp_mline_index);
    if (!sent) return end(failure(std::move(sent.error())));
  } else if (auto* dc = std::get_if<pc_evt::DataChannel>(&event)) {
    PELM_INFO(kTarget, "webrtc remote data channel", {"attempt", attempt_field()},
              {"label", dc->channel.label()});
    dc->channel.close();
    dc->channel = pelm_webrtc::DataChannel();
  }
  return go_on();
}

Ended WrtcSession::on_clipboard(clipboard::channels::ClipboardEvent event) {
  if (!clipboard_) return go_on();
  if (clipboard_->channels->handle_event(std::move(event))) {
    return end(failure("clipboard_channel_failed"));
  }
  return go_on();
}

Ended WrtcSession::on_dc(DcEvt& event) {
  if (auto* m = std::get_if<dc_evt::Message>(&event)) {
    const auto clip = clipboard_channel_of(m->label);
    if (m->label == "pelm-control") {
      if (m->binary) {
        handle_arc_message_wrtc(attempt_, m->bytes, input_granted_, input_, video_.get());
      } else {
        PELM_INFO(kTarget, "webrtc text data channel message ignored", {"attempt", attempt_field()},
                  {"bytes", m->bytes.size()});
      }
    } else if (clip && clipboard_) {
      clipboard_->channels->handle_dc_message(*clip, m->bytes, m->binary);
    }
    return go_on();
  }
  if (auto* s = std::get_if<dc_evt::State>(&event)) {
    PELM_INFO(kTarget, "wrtc DC state", {"attempt", attempt_field()}, {"channel", s->label},
              {"state", log::display(channel_state_name(s->state))});
    if (auto clip = clipboard_channel_of(s->label); clip && clipboard_) {
      clipboard_->channels->handle_dc_state(*clip, s->state, pc_->sctp_max_message_size());
    } else if (s->label == "pelm-control" && (s->state == 2 || s->state == 3)) {
      input_.release_injected_input(rect_of(video_.get()));
    }
    return go_on();
  }
  if (auto* b = std::get_if<dc_evt::BufferedAmount>(&event)) {
    if (auto clip = clipboard_channel_of(b->label); clip && clipboard_) {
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

void WrtcSession::tear_down(bool release_input) {
  if (release_input) input_.release_injected_input(rect_of(video_.get()));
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
  video_.reset();
  if (source_ != nullptr) pelm_video_source_release(std::exchange(source_, nullptr));
  control_ = pelm_webrtc::DataChannel();
  pc_.reset();
  dc_rx_.reset();
  dc_tx_.reset();
  pc_rx_.reset();
  factory_.reset();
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
  auto outcome = co_await session.run();
  co_return outcome;
}

}  // namespace pelm_agent::session
