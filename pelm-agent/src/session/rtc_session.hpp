// What the two remote-control session kinds share: one peer connection in
// which the agent is the offerer, its "pelm-control" channel and the
// clipboard channels, the offer, one event loop over the stop signal, the
// stream and answer failures, the channel WebSocket, the connection, the
// clipboard and the data channels, and a teardown in a fixed order. Each
// kind adds its media and answers the events that concern them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "pelm-agent/src/attempt/attempt_config.hpp"
#include "pelm-agent/src/attempt/stop_signal.hpp"
#include "pelm-agent/src/net/ws_connection.hpp"
#include "pelm-agent/src/session/input_state.hpp"
#include "pelm-agent/src/session/observers.hpp"
#include "pelm-agent/src/session/session_clipboard.hpp"
#include "pelm-base/src/async/channel.hpp"
#include "pelm-base/src/log/log.hpp"
#include "pelm-webrtc/src/data_channel.hpp"
#include "pelm-webrtc/src/peer_connection.hpp"
#include "pelm-webrtc/src/types.hpp"

namespace pelm_agent::session {

// The log messages and error prefixes by which the kinds tell themselves apart.
struct RtcSessionTexts {
  std::string_view factory_failed;  // error prefix when the factory cannot be made
  std::string_view offer_created;
  std::string_view offer_sent;
  std::string_view cancelled;
  std::string_view video_failed;
  std::string_view answer_failed;
  std::string_view ws_closed;
  std::string_view signaling_state;
  std::string_view connection_state;
  std::string_view gathering_state;
  std::string_view remote_channel;  // a channel the operator's side opened
  std::string_view text_ignored;    // a text message on "pelm-control"
  std::string_view channel_state;
  // Whether a message on a channel the session does not read is logged
  // ("DC inbound") before it is dropped.
  bool log_unread_messages = false;
};

class RtcSession {
 public:
  using Ended = std::optional<Outcome>;
  static Ended go_on() { return std::nullopt; }
  static Ended end(Outcome outcome) { return Ended(std::move(outcome)); }

  RtcSession(const RtcSessionTexts& texts, pelm_webrtc::RtcConfiguration ice, AttemptConfig& config,
             net::WsConnection ws, StopReceiver stop);
  virtual ~RtcSession() = default;
  RtcSession(const RtcSession&) = delete;
  RtcSession& operator=(const RtcSession&) = delete;

  // Sets up with a factory of `codec_mode`, offers and runs the loop to the
  // session's end; everything is torn down before it returns.
  Task<Outcome> run(std::int32_t codec_mode);

 protected:
  pelm_base::log::Display attempt_field() const { return pelm_base::log::display(attempt_); }

  // After the connection: the kind's data channels ("pelm-control" into
  // `control_`), observed through `dc_tx()`.
  virtual std::optional<std::string> create_channels() = 0;
  // After the clipboard channels: the kind's media.
  virtual std::optional<std::string> add_media() { return std::nullopt; }
  // Where pointer input lands, when the kind knows yet.
  virtual std::optional<DisplayRect> display_rect() const = 0;
  // A connection state, before the session ends on failed or closed.
  virtual Ended on_connection_state(std::int32_t) { return go_on(); }
  // A binary message of "pelm-control".
  virtual void on_control_message(std::span<const std::uint8_t> bytes) = 0;
  // A state of a channel that is not a clipboard channel.
  virtual Ended on_channel_state(const std::string& label, std::int32_t state) = 0;
  // The buffered amount of a channel that is not a clipboard channel fell.
  virtual void on_buffered_amount(const std::string&) {}
  // The transport's maximum message size as a channel that is not a
  // clipboard channel reported it.
  virtual void on_max_message_size(const std::string&, std::uint64_t) {}
  // Drops the kind's streams and channels, between the failure channels and
  // "pelm-control" in the teardown order.
  virtual void drop_media() = 0;

  pelm_base::async::UnboundedSender<DcEvt>& dc_tx() { return *dc_tx_; }

  const RtcSessionTexts& texts_;
  pelm_webrtc::RtcConfiguration ice_;
  AttemptConfig& config_;
  std::string attempt_;
  net::WsConnection ws_;
  StopReceiver stop_;

  bool input_granted_ = false;
  std::optional<pelm_webrtc::Factory> factory_;
  std::optional<pelm_webrtc::PeerConnection> pc_;
  pelm_webrtc::DataChannel control_;
  std::optional<pelm_base::async::UnboundedSender<std::string>> video_fail_tx_;
  InputState input_;

 private:
  std::optional<std::string> set_up(std::int32_t codec_mode);
  Ended on_ws(std::optional<net::WsEvent> event);
  Ended on_pc(PcEvt& event);
  Ended on_clipboard(clipboard::channels::ClipboardEvent event);
  Ended on_dc(DcEvt& event);
  void tear_down(bool release_input);

  std::optional<pelm_base::async::Receiver<PcEvt>> pc_rx_;
  std::optional<pelm_base::async::UnboundedSender<DcEvt>> dc_tx_;
  std::optional<pelm_base::async::Receiver<DcEvt>> dc_rx_;
  std::optional<SessionClipboard> clipboard_;
  // Stands in for the clipboard events while there are no clipboard
  // channels; it never yields (its sender is kept).
  std::pair<pelm_base::async::UnboundedSender<clipboard::channels::ClipboardEvent>,
            pelm_base::async::Receiver<clipboard::channels::ClipboardEvent>>
      idle_clipboard_ = pelm_base::async::unbounded_channel<clipboard::channels::ClipboardEvent>();
  std::optional<pelm_base::async::Receiver<std::string>> video_fail_rx_;
  std::optional<pelm_base::async::UnboundedSender<std::string>> answer_fail_tx_;
  std::optional<pelm_base::async::Receiver<std::string>> answer_fail_rx_;
  std::optional<pelm_webrtc::SessionDescription> offer_;
};

}  // namespace pelm_agent::session
