// Data channels: creation, the observer bridge, sending and the plain
// queries.
#include <cmath>
#include <string>

#include "api/data_channel_interface.h"
#include "native/src/webrtc/internal.hpp"

namespace pelm_native {

void ChannelBridge::set_table(const pelm_dc_callbacks& callbacks) {
  release_table();
  table_ = callbacks;
}

void ChannelBridge::release_table() {
  if (!table_) return;
  const pelm_dc_callbacks old = *table_;
  table_.reset();
  if (old.on_release != nullptr) old.on_release(old.user_data);
}

void ChannelBridge::OnStateChange() {
  const std::int32_t state = channel_state_number(static_cast<int>(channel_->state()));
  if (state == 1 && limit_) {
    // The transport's limit is known once a channel is open. Storing it here,
    // before anyone hears of the open state, lets pelm_dc_send refuse
    // messages that the library would otherwise accept and then close the
    // channel over.
    const double size = refresh_sctp_limit(*limit_);
    if (size >= 0 && table_ && table_->on_max_message_size != nullptr) {
      table_->on_max_message_size(table_->user_data, static_cast<uint64_t>(size));
    }
  }
  if (table_ && table_->on_state_change != nullptr) {
    table_->on_state_change(table_->user_data, state);
  }
}

void ChannelBridge::OnMessage(const webrtc::DataBuffer& buffer) {
  if (!table_ || table_->on_message == nullptr) return;
  const uint64_t size = buffer.size();
  const uint8_t* data = size == 0 ? nullptr : buffer.data.cdata();
  table_->on_message(table_->user_data, data, size, buffer.binary ? 1 : 0);
}

void ChannelBridge::OnBufferedAmountChange(uint64_t sent_data_size) {
  if (table_ && table_->on_buffered_amount_change != nullptr) {
    table_->on_buffered_amount_change(table_->user_data, sent_data_size);
  }
}

pelm_dc* make_channel_handle(pelm_factory* factory,
                             rtc::scoped_refptr<webrtc::DataChannelInterface> channel,
                             std::shared_ptr<SctpLimit> limit) {
  auto* handle = new pelm_dc();
  handle->bridge = std::make_unique<ChannelBridge>(channel.get(), limit);
  channel->RegisterObserver(handle->bridge.get());
  handle->channel = std::move(channel);
  handle->factory = pelm_factory_addref(factory);
  handle->limit = std::move(limit);
  return handle;
}

namespace {

bool usable(const pelm_dc* dc) { return dc != nullptr && dc->channel; }

}  // namespace
}  // namespace pelm_native

using pelm_native::guarded;
using pelm_native::on_signaling;

extern "C" {

pelm_dc* pelm_pc_create_data_channel(pelm_pc* pc, const char* label, const pelm_dc_init* init,
                                     char** error) {
  return guarded("pelm_pc_create_data_channel", [&]() -> pelm_dc* {
    if (pc == nullptr || !pc->pc || pc->factory == nullptr) {
      pelm_native::set_error(error, "peer connection not initialized");
      return nullptr;
    }
    webrtc::DataChannelInit options;  // ordered, reliable flag false, no limits
    if (init != nullptr) {
      options.ordered = init->ordered != 0;
      if (init->max_retransmits >= 0) options.maxRetransmits = init->max_retransmits;
      if (init->max_packet_life_time >= 0) options.maxRetransmitTime = init->max_packet_life_time;
      if (init->protocol != nullptr) options.protocol = init->protocol;
      options.negotiated = init->negotiated != 0;
      options.id = init->id >= 0 ? init->id : -1;
    }
    const std::string name = label != nullptr ? label : "";
    std::string failure;
    pelm_dc* handle = on_signaling(pc->factory, "pelm_pc_create_data_channel", [&]() -> pelm_dc* {
      auto result = pc->pc->CreateDataChannelOrError(name, &options);
      if (!result.ok()) {
        failure = result.error().message();
        return nullptr;
      }
      return pelm_native::make_channel_handle(pc->factory, result.MoveValue(), pc->limit);
    });
    if (handle == nullptr) pelm_native::set_error(error, failure);
    return handle;
  });
}

pelm_dc* pelm_dc_addref(pelm_dc* channel) {
  if (channel != nullptr) channel->refs.fetch_add(1, std::memory_order_relaxed);
  return channel;
}

void pelm_dc_release(pelm_dc* channel) {
  if (channel == nullptr) return;
  if (channel->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  guarded("pelm_dc_release", [&] {
    pelm_factory* factory = channel->factory;
    if (factory != nullptr && factory->signaling) {
      on_signaling(factory, "pelm_dc_release", [&] {
        if (channel->channel) channel->channel->UnregisterObserver();
        channel->bridge.reset();  // on_release of the current table
        channel->channel = nullptr;
        channel->limit.reset();
      });
    }
    delete channel;
    pelm_factory_release(factory);
  });
}

void pelm_dc_set_observer(pelm_dc* channel, const pelm_dc_callbacks* callbacks) {
  guarded("pelm_dc_set_observer", [&] {
    if (callbacks == nullptr) return;
    if (!pelm_native::usable(channel) || !channel->bridge || channel->factory == nullptr) {
      if (callbacks->on_release != nullptr) callbacks->on_release(callbacks->user_data);
      return;
    }
    on_signaling(channel->factory, "pelm_dc_set_observer",
                 [&] { channel->bridge->set_table(*callbacks); });
  });
}

void pelm_dc_clear_observer(pelm_dc* channel) {
  guarded("pelm_dc_clear_observer", [&] {
    if (!pelm_native::usable(channel) || !channel->bridge || channel->factory == nullptr) return;
    on_signaling(channel->factory, "pelm_dc_clear_observer",
                 [&] { channel->bridge->release_table(); });
  });
}

int32_t pelm_dc_send(pelm_dc* channel, const uint8_t* data, uint64_t length, int32_t binary,
                     char** error) {
  return guarded("pelm_dc_send", [&]() -> int32_t {
    if (!pelm_native::usable(channel) || (data == nullptr && length != 0)) {
      pelm_native::set_error(error, "invalid arguments");
      return 1;
    }
    // The library accepts a message above the transport's maximum, reports
    // the send as done and then closes the channel. Refuse it here instead.
    const double max =
        channel->limit ? channel->limit->max_message_size.load(std::memory_order_acquire) : -1.0;
    if (max > 0 && std::isfinite(max) && static_cast<double>(length) > max) {
      pelm_native::set_error(error, "message of " + std::to_string(length) +
                                        " bytes exceeds the maximum message size of " +
                                        std::to_string(static_cast<uint64_t>(max)) + " bytes");
      return 2;
    }
    rtc::CopyOnWriteBuffer bytes(data, static_cast<size_t>(length));
    if (!channel->channel->Send(webrtc::DataBuffer(bytes, binary != 0))) {
      pelm_native::set_error(error, "data channel refused the message");
      return 2;
    }
    return 0;
  });
}

void pelm_dc_close(pelm_dc* channel) {
  guarded("pelm_dc_close", [&] {
    if (pelm_native::usable(channel)) channel->channel->Close();
  });
}

char* pelm_dc_label(pelm_dc* channel) {
  return guarded("pelm_dc_label", [&]() -> char* {
    if (!pelm_native::usable(channel)) return nullptr;
    return pelm_native::heap_string(channel->channel->label());
  });
}

int32_t pelm_dc_state(pelm_dc* channel) {
  return guarded("pelm_dc_state", [&]() -> int32_t {
    if (!pelm_native::usable(channel)) return 3;
    return pelm_native::channel_state_number(static_cast<int>(channel->channel->state()));
  });
}

uint64_t pelm_dc_buffered_amount(pelm_dc* channel) {
  return guarded("pelm_dc_buffered_amount", [&]() -> uint64_t {
    if (!pelm_native::usable(channel)) return 0;
    return channel->channel->buffered_amount();
  });
}

}  // extern "C"
