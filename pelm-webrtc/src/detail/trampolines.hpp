// Inside the wrapper: the native callback tables and the one-shot slots of
// the SDP operations. Exposed for the wrapper's tests, which drive the
// trampolines the way the native layer does.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "native/src/webrtc/pelm_webrtc.h"
#include "pelm-base/src/expected.hpp"
#include "pelm-webrtc/src/peer_connection.hpp"

namespace pelm_webrtc::detail {

// Writes the fixed line to standard error and aborts: a failure inside an
// observer never unwinds into the native layer.
[[noreturn]] void abort_with(const char* line) noexcept;

// A table whose user data is `observer`; its on_release destroys it.
pelm_pc_callbacks pc_callbacks(PcObserver* observer);
pelm_dc_callbacks dc_callbacks(DcObserver* observer);

// One result from the signaling thread to one awaiting task.
// TODO(async): replace with the toolkit's one-shot once it lands.
template <class T>
class OneShot {
 public:
  using Value = std::expected<T, std::string>;
  explicit OneShot(boost::asio::any_io_executor executor) : channel_(executor, 1) {}
  void send(Value value) { channel_.try_send(boost::system::error_code{}, std::move(value)); }
  // The sending end went away without a value.
  void close() { channel_.close(); }
  // The value, or nullopt when the slot was closed without one. A cancelled
  // wait throws as every cancelled operation does.
  Task<std::optional<Value>> receive() {
    try {
      co_return co_await channel_.async_receive(boost::asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
      if (e.code() == boost::asio::experimental::error::channel_closed) co_return std::nullopt;
      throw;
    }
  }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Value)> channel_;
};

// SDP tables over a record {armed, sending end}: the first success or failure
// sends and disarms; release drops the sending end (closing the slot when it
// never sent) and frees the record.
pelm_sdp_callbacks offer_callbacks(std::shared_ptr<OneShot<SessionDescription>> slot);
pelm_sdp_callbacks set_callbacks(std::shared_ptr<OneShot<void>> slot);
// A table that runs `completion` once; released uncalled when the native
// layer never completes.
pelm_sdp_callbacks completion_callbacks(PeerConnection::Completion completion);

}  // namespace pelm_webrtc::detail
