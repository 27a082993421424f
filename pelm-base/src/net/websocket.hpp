// A WebSocket client over TCP (ws) or TLS (wss), with one long-lived reader.
//
//   auto ws = co_await net::WsConnection::connect(url, {.connect_timeout = 15s,
//                                                       .user_agent = "pelm-service/0.1.351",
//                                                       .max_message = 1 << 20});
//   co_await ws->send_text(attach);
//   auto r = co_await async::select(async::on(ws->incoming()), async::on(queue), ...);
//
// After the upgrade a reader runs for the life of the connection and puts
// every data message, then the end (the peer's close frame with its code and
// reason, the end of the stream, or an error), on a small bounded queue; it
// reads the next frame only when the queue has room, so a slow consumer
// leaves frames waiting in the socket. Reads are never cancelled (a cancelled
// read would end the connection); the connection ends when it is closed by
// either side or dropped.
//
// - Pings are answered with a pong carrying the same payload, by the reader,
//   whenever it reads; pings and pongs are counted but not queued.
// - A close frame that was read ends the connection as a Close, whatever the
//   socket does after it (a reset right after the close is common behind
//   proxies).
// - Messages (and frames) above max_message end the connection with an error
//   of kind TooLarge.
// - TLS as tls.hpp says; the connect time-out bounds name resolution, TCP,
//   TLS and the upgrade; the closing handshake is bounded by close_timeout.
// - Errors never carry the URL.
// - Received messages live in buffers wiped when released.
//
// Sends may come from any task; they are sent one after another.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pelm-base/src/async/channel.hpp"
#include "pelm-base/src/net/http.hpp"

namespace pelm_base::net {

struct WsOptions {
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds close_timeout{5000};
  std::string user_agent;  // empty: no User-Agent header
  std::vector<Header> headers;
  std::size_t max_message = 1024 * 1024;
  std::size_t incoming_capacity = 8;
  // Zero: no keepalive. Otherwise a ping goes out once nothing has been
  // received for half of it, and a link that then stays silent for the other
  // half too (no pong, no frame) ends with an error of kind Timeout. TCP
  // keepalive is switched on as well.
  std::chrono::milliseconds idle_timeout{0};
};

// A close frame: its code (none when the frame carried no payload) and reason.
struct WsClose {
  std::optional<std::uint16_t> code;
  std::string reason;
  // "code 1000, reason \"bye\"", "no close code"
  std::string to_string() const;
};

struct WsMessage {
  enum class Kind : std::uint8_t {
    Text,
    Binary,
    Close,  // the peer's close frame (the last item)
    End,    // the stream ended without a close frame (the last item)
    Error,  // a transport or protocol error (the last item)
  };
  Kind kind = Kind::Text;
  secret::WipedString data;  // Text and Binary
  WsClose close;             // Close
  Error error;               // Error
};

class WsConnection {
 public:
  // Connects and upgrades; the error of the step that failed (kind Timeout
  // when connect_timeout passed, Upgrade when the server answered the upgrade
  // with another status).
  static Task<std::expected<WsConnection, Error>> connect(std::string url, WsOptions options);

  WsConnection(WsConnection&&) noexcept;
  WsConnection& operator=(WsConnection&&) noexcept;
  // Drops the connection at once (no close frame).
  ~WsConnection();

  Task<std::expected<void, Error>> send_text(std::string_view text);
  Task<std::expected<void, Error>> send_binary(std::span<const std::uint8_t> data);
  Task<std::expected<void, Error>> ping(std::string_view payload);
  // Sends a close frame (no code: an empty frame) and waits, at most
  // close_timeout, for the closing handshake. The result is ignored.
  Task<void> close(std::optional<std::uint16_t> code = std::nullopt, std::string_view reason = {});

  // The reader's queue: data messages, then one last item (Close, End or
  // Error); after that recv() gives nullopt.
  async::Receiver<WsMessage>& incoming() { return *incoming_; }
  Task<std::optional<WsMessage>> next() { return incoming_->recv(); }

  std::uint64_t pings_received() const;
  std::uint64_t pongs_received() const;

  struct Impl;

 private:
  WsConnection(std::shared_ptr<Impl> impl, async::Receiver<WsMessage> rx);
  std::shared_ptr<Impl> impl_;
  std::unique_ptr<async::Receiver<WsMessage>> incoming_;
};

}  // namespace pelm_base::net
