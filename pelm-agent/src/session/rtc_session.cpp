#include "pelm-agent/src/session/rtc_session.hpp"

#include "pelm-agent/src/session/channel_texts.hpp"
#include "pelm-agent/src/session/signal.hpp"
#include "pelm-base/src/async/select.hpp"

namespace pelm_agent::session {

namespace async = pelm_base::async;
namespace log = pelm_base::log;

namespace {
constexpr std::string_view kTarget = "pelm_agent::session";
}  // namespace

RtcSession::RtcSession(const RtcSessionTexts& texts, pelm_webrtc::RtcConfiguration ice,
                       AttemptConfig& config, net::WsConnection ws, StopReceiver stop)
    : texts_(texts),
      ice_(std::move(ice)),
      config_(config),
      attempt_(config.communication_attempt_id),
      ws_(std::move(ws)),
      stop_(std::move(stop)) {}

std::optional<std::string> RtcSession::set_up(std::int32_t codec_mode) {
  input_granted_ = config_.allows_capability("input");

  auto factory = pelm_webrtc::Factory::create(codec_mode);
  if (!factory) return std::string(texts_.factory_failed) + factory.error().to_string();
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

  if (auto failed = create_channels()) return failed;

  auto clipboard = create_clipboard_channels(*pc_, config_, *dc_tx_);
  if (!clipboard) return std::move(clipboard.error());
  if (*clipboard) clipboard_.emplace(std::move(**clipboard));

  if (auto failed = add_media()) return failed;

  auto [vf_tx, vf_rx] = async::unbounded_channel<std::string>();
  video_fail_tx_.emplace(std::move(vf_tx));
  video_fail_rx_.emplace(std::move(vf_rx));
  auto [af_tx, af_rx] = async::unbounded_channel<std::string>();
  answer_fail_tx_.emplace(std::move(af_tx));
  answer_fail_rx_.emplace(std::move(af_rx));
  return std::nullopt;
}

Task<Outcome> RtcSession::run(std::int32_t codec_mode) {
  if (auto failed = set_up(codec_mode)) {
    tear_down(false);
    co_return failure(std::move(*failed));
  }

  auto offer = co_await pc_->create_offer();
  if (!offer) {
    tear_down(true);
    co_return failure("create_offer: " + offer.error());
  }
  offer_.emplace(std::move(*offer));
  PELM_INFO(kTarget, texts_.offer_created, {"attempt", attempt_field()},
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
  PELM_INFO(kTarget, texts_.offer_sent, {"attempt", attempt_field()});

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
          PELM_INFO(kTarget, texts_.cancelled, {"attempt", attempt_field()});
          ended = end(success());
        } else {
          stop_live = false;
        }
        break;
      case 1:
        if (auto& text = std::get<1>(r)) {
          PELM_WARN(kTarget, texts_.video_failed, {"attempt", attempt_field()},
                    {"reason", log::display(*text)});
          ended = end(failure("video_stream_failed: " + *text));
        }
        break;
      case 2:
        if (auto& text = std::get<2>(r)) {
          PELM_WARN(kTarget, texts_.answer_failed, {"attempt", attempt_field()},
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

RtcSession::Ended RtcSession::on_ws(std::optional<net::WsEvent> event) {
  if (!event) {
    PELM_INFO(kTarget, texts_.ws_closed, {"attempt", attempt_field()});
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
      PELM_INFO(kTarget, texts_.ws_closed, {"attempt", attempt_field()},
                {"code", log::display(close_code_text(event->close_code))},
                {"reason", event->close_reason});
      return end(success());
    default:
      return go_on();
  }
}

RtcSession::Ended RtcSession::on_pc(PcEvt& event) {
  if (auto* s = std::get_if<pc_evt::Signaling>(&event)) {
    PELM_DEBUG(kTarget, texts_.signaling_state, {"attempt", attempt_field()},
               {"state", log::display(signaling_state_name(s->state))});
  } else if (auto* c = std::get_if<pc_evt::Connection>(&event)) {
    PELM_INFO(kTarget, texts_.connection_state, {"attempt", attempt_field()},
              {"state", log::display(connection_state_name(c->state))});
    if (Ended ended = on_connection_state(c->state)) return ended;
    if (c->state == 5) return end(success());
    if (c->state == 4) return end(failure("peer_connection_failed"));
  } else if (auto* g = std::get_if<pc_evt::Gathering>(&event)) {
    PELM_DEBUG(kTarget, texts_.gathering_state, {"attempt", attempt_field()},
               {"state", log::display(gathering_state_name(g->state))});
  } else if (auto* cand = std::get_if<pc_evt::Candidate>(&event)) {
    auto sent =
        send_signal(ws_, "candidate", "", cand->candidate, cand->sdp_mid, cand->sdp_mline_index);
    if (!sent) return end(failure(std::move(sent.error())));
  } else if (auto* dc = std::get_if<pc_evt::DataChannel>(&event)) {
    // The operator's side opens no channels of its own here.
    PELM_INFO(kTarget, texts_.remote_channel, {"attempt", attempt_field()},
              {"label", dc->channel.label()});
    dc->channel.close();
    dc->channel = pelm_webrtc::DataChannel();
  }
  return go_on();
}

RtcSession::Ended RtcSession::on_clipboard(clipboard::channels::ClipboardEvent event) {
  if (!clipboard_) return go_on();
  if (clipboard_->channels->handle_event(std::move(event))) {
    return end(failure("clipboard_channel_failed"));
  }
  return go_on();
}

RtcSession::Ended RtcSession::on_dc(DcEvt& event) {
  if (auto* m = std::get_if<dc_evt::Message>(&event)) {
    const auto clip = clipboard_channel_of(m->label);
    if (m->label == "pelm-control") {
      if (m->binary) {
        on_control_message(m->bytes);
      } else {
        PELM_INFO(kTarget, texts_.text_ignored, {"attempt", attempt_field()},
                  {"bytes", m->bytes.size()});
      }
    } else if (clip && clipboard_) {
      clipboard_->channels->handle_dc_message(*clip, m->bytes, m->binary);
    } else if (texts_.log_unread_messages) {
      PELM_DEBUG(kTarget, "DC inbound", {"channel", m->label}, {"bytes", m->bytes.size()});
    }
    return go_on();
  }
  if (auto* s = std::get_if<dc_evt::State>(&event)) {
    PELM_INFO(kTarget, texts_.channel_state, {"attempt", attempt_field()}, {"channel", s->label},
              {"state", log::display(channel_state_name(s->state))});
    if (auto clip = clipboard_channel_of(s->label); clip && clipboard_) {
      clipboard_->channels->handle_dc_state(*clip, s->state, pc_->sctp_max_message_size());
      return go_on();
    }
    return on_channel_state(s->label, s->state);
  }
  if (auto* b = std::get_if<dc_evt::BufferedAmount>(&event)) {
    if (auto clip = clipboard_channel_of(b->label); clip && clipboard_) {
      clipboard_->channels->on_buffered_amount_low(*clip);
    } else {
      on_buffered_amount(b->label);
    }
    return go_on();
  }
  if (auto* size = std::get_if<dc_evt::MaxMessageSize>(&event)) {
    if (clipboard_channel_of(size->label)) {
      if (clipboard_) clipboard_->channels->set_message_limit(clipboard_message_limit(size->size));
    } else {
      on_max_message_size(size->label, size->size);
    }
  }
  return go_on();
}

void RtcSession::tear_down(bool release_input) {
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
  drop_media();
  control_ = pelm_webrtc::DataChannel();
  pc_.reset();
  dc_rx_.reset();
  dc_tx_.reset();
  pc_rx_.reset();
  factory_.reset();
}

}  // namespace pelm_agent::session
