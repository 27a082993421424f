// Internal: the WebSocket connection over one kind of stream (Beast's
// WebSocket stream over TCP or TLS). Included only by websocket_plain.cpp and
// websocket_tls.cpp, each of which instantiates it for its stream.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

#include "pelm-base/src/net/detail/stream.hpp"
#include "pelm-base/src/net/detail/ws_impl.hpp"

namespace pelm_base::net::detail::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using Strand = WsConnection::Impl::Strand;
using Alloc = secret::ZeroingAllocator<char>;

inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
inline constexpr std::size_t kReadPiece = 64 * 1024;

// TCP keepalive beside the WebSocket pings: a peer whose host is gone is
// found even while nothing is sent.
template <class Tcp>
void enable_tcp_keepalive(Tcp& tcp) {
  boost::system::error_code ignored;
  auto& socket = tcp.socket();
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  const int fd = socket.native_handle();
  const int idle = 30, interval = 10, count = 3;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

inline Error read_error(const boost::system::error_code& ec) {
  if (ec.category() == websocket::make_error_code(websocket::error::bad_opcode).category()) {
    return io_error(ec, "WebSocket protocol error", ErrorKind::Protocol);
  }
  return io_error(ec, "WebSocket read failed");
}

template <class Next>
class WsImpl final : public WsConnection::Impl, public std::enable_shared_from_this<WsImpl<Next>> {
 public:
  template <class... A>
  WsImpl(Strand s, WsOptions o, std::shared_ptr<ssl::context> tls, A&&... a)
      : Impl(s, std::move(o)), tls_(std::move(tls)), ws_(s, std::forward<A>(a)...) {}

  Task<std::expected<void, Error>> establish(const Url& url, Clock::time_point deadline) {
    auto& tcp = beast::get_lowest_layer(ws_);
    auto c = co_await connect_tcp(tcp, url, deadline);
    if (!c) co_return std::unexpected(c.error());
    if constexpr (std::is_same_v<Next, TlsStream>) {
      auto h = co_await handshake_tls(ws_.next_layer(), url, deadline);
      if (!h) co_return std::unexpected(h.error());
    }
    tcp.expires_never();
    if (options.idle_timeout > std::chrono::milliseconds::zero()) enable_tcp_keepalive(tcp);
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      co_return std::unexpected(Error(ErrorKind::Timeout, "operation timed out"));
    }
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(left);
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws_.set_option(limits);
    ws_.set_option(websocket::stream_base::decorator(
        [ua = options.user_agent, headers = options.headers](websocket::request_type& req) {
          if (!ua.empty()) req.set(beast::http::field::user_agent, ua);
          for (const auto& h : headers) req.insert(h.name, std::string_view(h.value));
        }));
    // The reader measures messages itself (read_loop).
    ws_.read_message_max(0);
    ws_.auto_fragment(false);
    websocket::response_type res;
    const std::string host = url.host_header();
    auto [ec] = co_await ws_.async_handshake(res, host, url.target, kTuple);
    if (ec) {
      if (ec == websocket::error::upgrade_declined) {
        co_return std::unexpected(Error(ErrorKind::Upgrade, "WebSocket upgrade refused: HTTP " +
                                                                std::to_string(res.result_int())));
      }
      co_return std::unexpected(io_error(ec, "WebSocket upgrade failed"));
    }
    // From now on the limit bounds the closing handshake; the idle limit, when
    // set, sends a ping half-way and ends a link that stays silent.
    limits.handshake_timeout = options.close_timeout;
    if (options.idle_timeout > std::chrono::milliseconds::zero()) {
      limits.idle_timeout = options.idle_timeout;
      limits.keep_alive_pings = true;
    }
    ws_.set_option(limits);
    // Runs on the strand, inside the reader's read.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) pings.fetch_add(1, std::memory_order_relaxed);
      if (kind == websocket::frame_type::pong) pongs.fetch_add(1, std::memory_order_relaxed);
      if (kind == websocket::frame_type::close) close_read_ = true;
    });
    co_return std::expected<void, Error>{};
  }

  void start_reader(async::Sender<WsMessage> tx) {
    auto loop = read_loop(this->shared_from_this(), std::move(tx));
    asio::co_spawn(strand, std::move(loop), asio::detached);
  }

  Task<std::expected<void, Error>> write(WsWriteKind kind, secret::WipedString data) override {
    // Every step of the stream runs on its strand, beside the reader.
    auto self = this->shared_from_this();
    auto op = write_on_strand(std::move(self), kind, std::move(data));
    auto r = co_await asio::co_spawn(strand, std::move(op), asio::use_awaitable);
    co_return r;
  }

  Task<void> close(std::optional<std::uint16_t> code, std::string reason) override {
    websocket::close_reason cr;
    if (code) {
      cr.code = *code;
      cr.reason.assign(reason.data(), std::min<std::size_t>(reason.size(), 123));
    }
    auto self = this->shared_from_this();
    auto op = close_on_strand(std::move(self), cr);
    co_await asio::co_spawn(strand, std::move(op), asio::use_awaitable);
  }

  void drop() override {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  static Task<std::expected<void, Error>> write_on_strand(std::shared_ptr<WsImpl> self,
                                                          WsWriteKind kind,
                                                          secret::WipedString data) {
    boost::system::error_code ec;
    if (kind == WsWriteKind::Ping) {
      if (data.size() > 125) {
        co_return std::unexpected(Error(ErrorKind::Protocol, "ping payload is too long"));
      }
      websocket::ping_data payload;
      payload.assign(data.data(), data.size());
      std::tie(ec) = co_await self->ws_.async_ping(payload, kTuple);
    } else {
      self->ws_.text(kind == WsWriteKind::Text);
      const auto buffer = asio::buffer(data.data(), data.size());
      std::size_t n = 0;
      std::tie(ec, n) = co_await self->ws_.async_write(buffer, kTuple);
    }
    if (ec) {
      // A write that a close of the peer overtook is aborted by the stream.
      if (ec == websocket::error::closed ||
          (ec == asio::error::operation_aborted && !self->ws_.is_open())) {
        co_return std::unexpected(Error(ErrorKind::Closed, "the WebSocket is closed"));
      }
      co_return std::unexpected(io_error(ec, "WebSocket send failed"));
    }
    co_return std::expected<void, Error>{};
  }

  static Task<void> close_on_strand(std::shared_ptr<WsImpl> self, websocket::close_reason reason) {
    self->closing_ = true;
    auto [ec] = co_await self->ws_.async_close(reason, kTuple);
    (void)ec;
  }

  static Task<void> read_loop(std::shared_ptr<WsImpl> self, async::Sender<WsMessage> tx) {
    const std::size_t limit = self->options.max_message;
    for (;;) {
      // The message is read in pieces and measured here: a message over the
      // limit ends the connection at once, without a closing handshake that
      // would have to wait for the rest of it.
      beast::basic_flat_buffer<Alloc> buffer;
      boost::system::error_code ec;
      bool too_big = false;
      do {
        std::size_t n = 0;
        std::tie(ec, n) = co_await self->ws_.async_read_some(buffer, kReadPiece, kTuple);
        if (!ec && buffer.size() > limit) too_big = true;
      } while (!ec && !too_big && !self->ws_.is_message_done());
      WsMessage msg;
      if (!ec && !too_big) {
        msg.kind = self->ws_.got_text() ? WsMessage::Kind::Text : WsMessage::Kind::Binary;
        const auto data = buffer.data();
        msg.data.assign(static_cast<const char*>(data.data()), data.size());
        auto sent = co_await tx.send(std::move(msg));
        if (!sent) break;
        continue;
      }
      if (too_big) {
        msg.kind = WsMessage::Kind::Error;
        msg.error = Error(ErrorKind::TooLarge,
                          "message too long: more than " + std::to_string(limit) + " bytes");
      } else if (ec == websocket::error::closed || self->close_read_ ||
                 (self->closing_ && ec == asio::error::operation_aborted)) {
        // The peer's close frame; when we closed first, our close took it in.
        // A close frame that was read decides, also when the answer to it or
        // the end of the stream failed afterwards.
        msg.kind = WsMessage::Kind::Close;
        const auto& r = self->ws_.reason();
        if (r.code != websocket::close_code::none) msg.close.code = r.code;
        msg.close.reason.assign(r.reason.data(), r.reason.size());
      } else if (ec == beast::error::timeout) {
        msg.kind = WsMessage::Kind::Error;
        msg.error = Error(ErrorKind::Timeout,
                          "the WebSocket link went silent: nothing received for " +
                              std::to_string(self->options.idle_timeout.count()) + " ms");
      } else if (is_end_of_stream(ec)) {
        msg.kind = WsMessage::Kind::End;
      } else {
        msg.kind = WsMessage::Kind::Error;
        msg.error = read_error(ec);
      }
      self->drop();
      auto sent = co_await tx.send(std::move(msg));
      (void)sent;
      break;
    }
    // The connection is over; nothing is read again.
    self->drop();
  }

  std::shared_ptr<ssl::context> tls_;
  websocket::stream<Next> ws_;
  bool closing_ = false;     // touched only on the strand
  bool close_read_ = false;  // the peer's close frame was read; on the strand
};

// Establishes `impl` and starts its reader.
template <class Next>
Task<std::expected<std::shared_ptr<WsConnection::Impl>, Error>> open(
    std::shared_ptr<WsImpl<Next>> impl, const Url& url, Clock::time_point deadline,
    async::Sender<WsMessage> tx) {
  auto r = co_await impl->establish(url, deadline);
  if (!r) co_return std::unexpected(r.error());
  impl->start_reader(std::move(tx));
  co_return std::shared_ptr<WsConnection::Impl>(std::move(impl));
}

}  // namespace pelm_base::net::detail::ws
