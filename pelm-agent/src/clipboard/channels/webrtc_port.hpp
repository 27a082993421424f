// The clipboard's channel port over the WebRTC wrapper's data channel. Only
// code that links pelm_webrtc includes this header.
#pragma once

#include "pelm-agent/src/clipboard/channels/channels.hpp"
#include "pelm-webrtc/src/data_channel.hpp"

namespace pelm_agent::clipboard::channels {

class WebrtcChannelPort final : public ChannelPort {
 public:
  explicit WebrtcChannelPort(pelm_webrtc::DataChannel channel) : channel_(std::move(channel)) {}
  std::int32_t state() const override { return channel_ ? channel_.state() : 3; }
  bool send(std::span<const std::uint8_t> bytes, bool binary) override {
    return channel_ && channel_.send(bytes, binary).has_value();
  }
  std::uint64_t buffered_amount() const override {
    return channel_ ? channel_.buffered_amount() : 0;
  }
  void close() override {
    if (channel_) channel_.close();
  }
  void clear_observer() override {
    if (channel_) channel_.clear_observer();
  }
  void release() override { channel_ = pelm_webrtc::DataChannel(); }

 private:
  pelm_webrtc::DataChannel channel_;
};

}  // namespace pelm_agent::clipboard::channels
