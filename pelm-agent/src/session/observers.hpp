// The session's observers of its peer connection and data channels. They run
// on the native signaling thread and only post what they hear into the
// session's unbounded queues; the session task alone acts on it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "pelm-base/src/async/channel.hpp"
#include "pelm-webrtc/src/data_channel.hpp"
#include "pelm-webrtc/src/peer_connection.hpp"

namespace pelm_agent::session {

namespace pc_evt {
struct Signaling {
  std::int32_t state = 0;
};
struct Connection {
  std::int32_t state = 0;
};
struct Gathering {
  std::int32_t state = 0;
};
struct Candidate {
  std::string candidate;
  std::string sdp_mid;
  std::int32_t sdp_mline_index = 0;
};
// A channel the peer opened; the value holds its reference.
struct DataChannel {
  pelm_webrtc::DataChannel channel;
};
}  // namespace pc_evt
using PcEvt = std::variant<pc_evt::Signaling, pc_evt::Connection, pc_evt::Gathering,
                           pc_evt::Candidate, pc_evt::DataChannel>;

namespace dc_evt {
struct State {
  std::string label;
  std::int32_t state = 0;
};
struct Message {
  std::string label;
  std::vector<std::uint8_t> bytes;
  bool binary = false;
};
struct BufferedAmount {
  std::string label;
  std::uint64_t sent_bytes = 0;
};
struct MaxMessageSize {
  std::string label;
  std::uint64_t size = 0;
};
}  // namespace dc_evt
using DcEvt =
    std::variant<dc_evt::State, dc_evt::Message, dc_evt::BufferedAmount, dc_evt::MaxMessageSize>;

// Posts every notification of the peer connection as one PcEvt; a post
// after the session has gone is dropped.
class PcObserverImpl final : public pelm_webrtc::PcObserver {
 public:
  explicit PcObserverImpl(pelm_base::async::UnboundedSender<PcEvt> events)
      : events_(std::move(events)) {}
  void on_signaling_change(std::int32_t state) override;
  void on_connection_change(std::int32_t state) override;
  void on_ice_gathering_change(std::int32_t state) override;
  void on_ice_candidate(std::string candidate, std::string sdp_mid,
                        std::int32_t sdp_mline_index) override;
  void on_data_channel(pelm_webrtc::DataChannel channel) override;

 private:
  pelm_base::async::UnboundedSender<PcEvt> events_;
};

// Posts the state changes and messages of one channel, and with
// `flow_events` its buffered-amount and maximum-message-size changes too.
class DcObserverImpl final : public pelm_webrtc::DcObserver {
 public:
  DcObserverImpl(std::string label, pelm_base::async::UnboundedSender<DcEvt> events,
                 bool flow_events)
      : label_(std::move(label)), events_(std::move(events)), flow_events_(flow_events) {}
  void on_state_change(std::int32_t state) override;
  void on_message(std::span<const std::uint8_t> bytes, bool is_binary) override;
  void on_buffered_amount_change(std::uint64_t sent_bytes) override;
  void on_max_message_size(std::uint64_t size) override;

 private:
  std::string label_;
  pelm_base::async::UnboundedSender<DcEvt> events_;
  bool flow_events_;
};

// Installs a DcObserverImpl on the channel.
void observe_channel(const pelm_webrtc::DataChannel& channel, std::string label,
                     const pelm_base::async::UnboundedSender<DcEvt>& events, bool flow_events);

// The names the logs write for the native state numbers; "Unknown" outside
// their range.
std::string_view signaling_state_name(std::int32_t state);
std::string_view connection_state_name(std::int32_t state);
std::string_view gathering_state_name(std::int32_t state);
std::string_view channel_state_name(std::int32_t state);

}  // namespace pelm_agent::session
