// The agent's WebSocket link.
//
//   auto ws = co_await net::connect(endpoint);          // WsError::Connect on failure
//   ws->send_text(attach_text);                         // queued, written in order
//   auto ev = co_await ws->recv();                      // nullopt once the link has ended
//   auto r = co_await async::select(rng, async::on(ws->events()), async::on(stop));
//
// connect() opens one client connection (ws: plain TCP, wss: TLS 1.2 or 1.3
// against the system's trust store with the URL's host checked and sent as
// SNI) and hands the socket to one task of its own, which alone reads and
// writes it. Users reach that task through two unbounded queues held by the
// handle: commands (texts, and flushed messages whose sender waits until
// they are on the wire) and events (messages, pings, pongs, the peer's
// close). The opening handshake carries the RFC 6455 client header fields
// and nothing else. The task answers pings, ends on the peer's close, a read
// or write error or the end of the stream, and sends a close without a code
// once every command sender is gone (then waits at most kCloseWait for the
// peer's close). Incoming messages are limited to 64 MiB and frames to
// 16 MiB. Whether a plain ws URL may be used is the caller's decision.
//
// Texts and messages travel in buffers that are wiped when released (the
// channel carries attach tickets and passwords).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "pelm-base/src/async/channel.hpp"
#include "pelm-base/src/async/oneshot.hpp"
#include "pelm-base/src/async/task.hpp"
#include "pelm-base/src/expected.hpp"
#include "pelm-base/src/secret/secret.hpp"

namespace pelm_agent::net {

using pelm_base::async::Task;
using pelm_base::secret::WipedString;

// One flushed send may take this long from the start of its write.
inline constexpr std::chrono::seconds kFlushLimit{10};
// After the agent's own close, how long the task waits for the peer's.
inline constexpr std::chrono::seconds kCloseWait{10};

class WsError {
 public:
  enum class Kind : std::uint8_t { Connect, Closed };

  static WsError connect(std::string detail) { return WsError(Kind::Connect, std::move(detail)); }
  static WsError closed() { return WsError(Kind::Closed, {}); }

  Kind kind() const { return kind_; }
  // "websocket connect failed: <detail>" or "websocket is closed".
  std::string to_string() const;

  bool operator==(const WsError&) const = default;

 private:
  WsError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

// One WebSocket message.
struct WsMessage {
  bool binary = false;
  WipedString data;
};

struct WsEvent {
  enum class Kind : std::uint8_t { Text, Binary, Ping, Pong, Closed };
  Kind kind = Kind::Text;
  // Text, Binary: the message; Ping, Pong: the payload.
  WipedString data;
  // Closed: the peer's code (none when its close carried none) and reason.
  std::optional<std::uint16_t> close_code;
  std::string close_reason;
};

struct OutText {
  WipedString text;
};
struct OutFlushed {
  WsMessage message;
  pelm_base::async::OneshotSender<bool> done;
};
using OutCmd = std::variant<OutText, OutFlushed>;

using CommandSender = pelm_base::async::UnboundedSender<OutCmd>;
using EventReceiver = pelm_base::async::Receiver<WsEvent>;

// Queues a text on a command sender (or a clone of one).
std::expected<void, WsError> send_text(const CommandSender& commands, WipedString text);
// Queues a flushed message and waits for the task to confirm it written.
Task<std::expected<void, WsError>> send_flushed(CommandSender commands, WsMessage message);

class WsConnection {
 public:
  // A handle over two queues; connect() makes one whose far ends belong to
  // the connection task. Tests build one to play the task themselves.
  WsConnection(EventReceiver events, CommandSender commands);
  WsConnection(WsConnection&&) noexcept;
  WsConnection& operator=(WsConnection&&) noexcept;
  ~WsConnection();

  // The next event; none once the task has ended and every event is taken.
  Task<std::optional<WsEvent>> recv();
  // For select: the event queue.
  EventReceiver& events() { return *events_; }

  std::expected<void, WsError> send_text(WipedString text) const;
  std::expected<void, WsError> send_text(std::string_view text) const {
    return send_text(WipedString(text));
  }
  Task<std::expected<void, WsError>> send_flushed(WsMessage message) const;

  // A clone of the command sender.
  CommandSender command_sender() const { return *commands_; }

 private:
  std::unique_ptr<EventReceiver> events_;
  std::unique_ptr<CommandSender> commands_;
};

// Opens the connection; WsError::Connect carrying the failure's text
// (which never repeats the URL).
Task<std::expected<WsConnection, WsError>> connect(std::string url);

}  // namespace pelm_agent::net
