#include "pelm-agent/src/session/observers.hpp"

#include <array>

namespace pelm_agent::session {

namespace {

template <std::size_t N>
std::string_view name_of(const std::array<std::string_view, N>& names, std::int32_t state) {
  if (state < 0 || static_cast<std::size_t>(state) >= N) return "Unknown";
  return names[static_cast<std::size_t>(state)];
}

}  // namespace

void PcObserverImpl::on_signaling_change(std::int32_t state) {
  (void)events_.send(pc_evt::Signaling{state});
}
void PcObserverImpl::on_connection_change(std::int32_t state) {
  (void)events_.send(pc_evt::Connection{state});
}
void PcObserverImpl::on_ice_gathering_change(std::int32_t state) {
  (void)events_.send(pc_evt::Gathering{state});
}
void PcObserverImpl::on_ice_candidate(std::string candidate, std::string sdp_mid,
                                      std::int32_t sdp_mline_index) {
  (void)events_.send(pc_evt::Candidate{std::move(candidate), std::move(sdp_mid), sdp_mline_index});
}
void PcObserverImpl::on_data_channel(pelm_webrtc::DataChannel channel) {
  (void)events_.send(pc_evt::DataChannel{std::move(channel)});
}

void DcObserverImpl::on_state_change(std::int32_t state) {
  (void)events_.send(dc_evt::State{label_, state});
}
void DcObserverImpl::on_message(std::span<const std::uint8_t> bytes, bool is_binary) {
  (void)events_.send(dc_evt::Message{label_, {bytes.begin(), bytes.end()}, is_binary});
}
void DcObserverImpl::on_buffered_amount_change(std::uint64_t sent_bytes) {
  if (flow_events_) (void)events_.send(dc_evt::BufferedAmount{label_, sent_bytes});
}
void DcObserverImpl::on_max_message_size(std::uint64_t size) {
  if (flow_events_) (void)events_.send(dc_evt::MaxMessageSize{label_, size});
}

void observe_channel(const pelm_webrtc::DataChannel& channel, std::string label,
                     const pelm_base::async::UnboundedSender<DcEvt>& events, bool flow_events) {
  channel.set_observer(std::make_unique<DcObserverImpl>(std::move(label), events, flow_events));
}

std::string_view signaling_state_name(std::int32_t state) {
  static constexpr std::array<std::string_view, 6> names{
      "Stable",          "HaveLocalOffer",     "HaveLocalPrAnswer",
      "HaveRemoteOffer", "HaveRemotePrAnswer", "Closed"};
  return name_of(names, state);
}
std::string_view connection_state_name(std::int32_t state) {
  static constexpr std::array<std::string_view, 6> names{"New",          "Connecting", "Connected",
                                                         "Disconnected", "Failed",     "Closed"};
  return name_of(names, state);
}
std::string_view gathering_state_name(std::int32_t state) {
  static constexpr std::array<std::string_view, 3> names{"New", "Gathering", "Complete"};
  return name_of(names, state);
}
std::string_view channel_state_name(std::int32_t state) {
  static constexpr std::array<std::string_view, 4> names{"Connecting", "Open", "Closing", "Closed"};
  return name_of(names, state);
}

}  // namespace pelm_agent::session
