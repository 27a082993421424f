// The framing is our own (ws_frame.cpp) rather than Beast's WebSocket
// stream: the link must answer a peer's close with the peer's own code and
// reason, turn a forbidden close code into 1002 "Protocol violation" in both
// the event and the reply, and refuse frames above 16 MiB inside messages of
// up to 64 MiB; Beast's stream replies with the code alone, fails a bad code
// with an empty reason and knows no frame limit. TCP, TLS (with the trust
// set-up shared with the other network clients) and the HTTP upgrade come
// from Beast and Asio.
#include "pelm-agent/src/net/ws_connection.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <type_traits>

#include "pelm-agent/src/net/ws_frame.hpp"
#include "pelm-base/src/async/select.hpp"
#include "pelm-base/src/async/time.hpp"
#include "pelm-base/src/net/stream.hpp"
#include "pelm-base/src/net/url.hpp"
#include "pelm-base/src/text/utf8.hpp"

namespace pelm_agent::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace async = pelm_base::async;
namespace basenet = pelm_base::net;
using basenet::Clock;
using basenet::TcpStream;
using basenet::TlsStream;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 64 * 1024;
// Opening has no time limit of its own (the caller races it against its
// stop); the clients' connect helper wants a deadline.
constexpr auto kNoDeadline = std::chrono::hours(24 * 365 * 50);

// What the reader hands to the connection task.
struct ReadItem {
  bool end = false;  // a read error or the end of the stream
  frame::Item item;
};

using Strand = asio::strand<asio::any_io_executor>;

// The socket and everything that runs on it (the opening, the connection
// task and its reader) live on one strand; the two tasks run on strands of
// their own over it, which serialises them with it.
template <class Stream>
struct Link {
  template <class... A>
  Link(Strand s, std::shared_ptr<asio::ssl::context> ctx, A&&... a)
      : strand(s), tls(std::move(ctx)), stream(s, std::forward<A>(a)...) {}

  TcpStream& tcp() { return beast::get_lowest_layer(stream); }
  void close_socket() {
    boost::system::error_code ignored;
    tcp().socket().close(ignored);
  }

  // Writes all of `bytes`; with a limit the socket is closed when it passes.
  Task<boost::system::error_code> write(std::string_view bytes,
                                        std::optional<Clock::duration> limit) {
    if (limit) tcp().expires_after(*limit);
    auto [ec, n] =
        co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()), kTuple);
    (void)n;
    if (limit) tcp().expires_never();
    co_return ec;
  }

  Strand strand;
  std::shared_ptr<asio::ssl::context> tls;  // outlives the stream that uses it
  Stream stream;
  WipedString initial;  // bytes read past the upgrade answer
};

std::string error_text(const boost::system::error_code& ec) {
  std::string text = ec.message();
  return text.empty() ? "unknown error" : text;
}

bool header_has_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const auto comma = value.find(',');
    const std::string_view one = pelm_base::text::trim_ascii_whitespace(value.substr(0, comma));
    if (pelm_base::text::eq_ignore_ascii_case(one, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

template <class Stream>
Task<std::expected<void, std::string>> upgrade(Link<Stream>& link, const basenet::Url& url) {
  const std::string key = frame::new_key();
  std::string request = "GET ";
  request += url.target;
  request += " HTTP/1.1\r\nHost: ";
  request += url.host_header();
  request += "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13";
  request += "\r\nSec-WebSocket-Key: ";
  request += key;
  request += "\r\n\r\n";
  const auto wrote = co_await link.write(request, std::nullopt);
  if (wrote) co_return std::unexpected("WebSocket upgrade failed: " + error_text(wrote));

  // Frames that follow the answer at once land here too: a wiped buffer.
  beast::basic_flat_buffer<pelm_base::secret::ZeroingAllocator<char>> buffer;
  http::response_parser<http::empty_body> parser;
  auto [ec, n] = co_await http::async_read_header(link.stream, buffer, parser, kTuple);
  (void)n;
  if (ec) co_return std::unexpected("WebSocket upgrade failed: " + error_text(ec));
  const auto& res = parser.get();
  if (res.result() != http::status::switching_protocols) {
    co_return std::unexpected("WebSocket upgrade refused: HTTP " +
                              std::to_string(res.result_int()));
  }
  const auto upgrade_field = res[http::field::upgrade];
  const auto connection_field = res[http::field::connection];
  const auto accept_field = res[http::field::sec_websocket_accept];
  if (!pelm_base::text::eq_ignore_ascii_case(
          pelm_base::text::trim_ascii_whitespace({upgrade_field.data(), upgrade_field.size()}),
          "websocket") ||
      !header_has_token({connection_field.data(), connection_field.size()}, "upgrade")) {
    co_return std::unexpected(std::string("WebSocket upgrade refused: not an upgrade"));
  }
  if (std::string_view(accept_field.data(), accept_field.size()) != frame::accept_key(key)) {
    co_return std::unexpected(std::string("WebSocket upgrade refused: wrong accept key"));
  }
  const auto rest = buffer.data();
  link.initial.assign(static_cast<const char*>(rest.data()), rest.size());
  co_return std::expected<void, std::string>{};
}

// Reads frames for the connection task, one item ahead at most, on the
// task's own strand. Ends after a close, an error or the end of the stream,
// or when the task stops taking items.
template <class Stream>
Task<void> read_loop(std::shared_ptr<Link<Stream>> link, async::Sender<ReadItem> tx) {
  frame::Decoder decoder;
  decoder.feed({link->initial.data(), link->initial.size()});
  pelm_base::secret::wipe(link->initial);
  WipedString chunk(kReadChunk, '\0');
  for (;;) {
    auto next = decoder.next();
    if (!next || !*next) {
      bool end = !next;
      if (!end) {
        auto [ec, n] =
            co_await link->stream.async_read_some(asio::buffer(chunk.data(), chunk.size()), kTuple);
        if (!ec) {
          decoder.feed({chunk.data(), n});
          continue;
        }
        end = true;
      }
      ReadItem last;
      last.end = true;
      auto sent = co_await tx.send(std::move(last));
      (void)sent;
      co_return;
    }
    const bool is_close = (**next).kind == frame::Item::Kind::Close;
    ReadItem item;
    item.item = std::move(**next);
    auto sent = co_await tx.send(std::move(item));
    if (!sent || is_close) co_return;
  }
}

void queue_event(async::UnboundedSender<WsEvent>& events, WsEvent ev) {
  auto r = events.send(std::move(ev));
  (void)r;  // nobody listens any more: the event is dropped
}

template <class Stream>
Task<void> run_connection(std::shared_ptr<Link<Stream>> link, async::Receiver<OutCmd> commands,
                          async::UnboundedSender<WsEvent> events) {
  auto [item_tx, item_rx] = async::channel<ReadItem>(1);
  {
    // A task of the runtime (so that its shutdown unwinds it in order) on
    // the link's strand.
    auto reader = read_loop(link, std::move(item_tx));
    auto handle = async::spawn(link->strand, std::move(reader));
    (void)handle;  // it ends with the socket or when its items are refused
  }
  async::SelectRng rng;
  bool closing = false;
  bool close_sent = false;
  bool write_failed = false;
  async::Deadline close_deadline(Clock::now() + kNoDeadline);

  for (;;) {
    auto r = co_await async::select(rng, async::enabled(!closing, async::on(commands)),
                                    async::on(item_rx),
                                    async::enabled(closing, async::on(close_deadline)));
    if (r.index() == 0) {
      auto& cmd = std::get<0>(r);
      if (!cmd) {
        // Every command sender is gone: close without a code, keep reading.
        const auto payload = frame::close_payload(std::nullopt, {});
        const auto bytes = frame::encode(frame::Opcode::Close, payload);
        const auto ec = co_await link->write({bytes.data(), bytes.size()}, std::nullopt);
        close_sent = true;
        if (ec) write_failed = true;
        closing = true;
        close_deadline = async::Deadline::after(kCloseWait);
        continue;
      }
      if (auto* text = std::get_if<OutText>(&*cmd)) {
        const auto bytes =
            frame::encode(frame::Opcode::Text, {text->text.data(), text->text.size()});
        pelm_base::secret::wipe(text->text);
        const auto ec = co_await link->write({bytes.data(), bytes.size()}, std::nullopt);
        if (ec) {
          write_failed = true;
          break;
        }
        continue;
      }
      auto& flushed = std::get<OutFlushed>(*cmd);
      const auto opcode = flushed.message.binary ? frame::Opcode::Binary : frame::Opcode::Text;
      const auto bytes =
          frame::encode(opcode, {flushed.message.data.data(), flushed.message.data.size()});
      pelm_base::secret::wipe(flushed.message.data);
      const auto ec = co_await link->write({bytes.data(), bytes.size()}, kFlushLimit);
      auto answered = flushed.done.send(!ec);
      (void)answered;
      if (ec) {
        write_failed = true;
        break;
      }
      continue;
    }
    if (r.index() == 2) break;  // the peer never answered our close

    auto& got = std::get<1>(r);
    if (!got || got->end) break;
    frame::Item& item = got->item;
    switch (item.kind) {
      case frame::Item::Kind::Text:
      case frame::Item::Kind::Binary: {
        WsEvent ev;
        ev.kind =
            item.kind == frame::Item::Kind::Text ? WsEvent::Kind::Text : WsEvent::Kind::Binary;
        ev.data = std::move(item.data);
        queue_event(events, std::move(ev));
        continue;
      }
      case frame::Item::Kind::Ping: {
        WsEvent ev;
        ev.kind = WsEvent::Kind::Ping;
        ev.data = item.data;
        queue_event(events, std::move(ev));
        const auto bytes = frame::encode(frame::Opcode::Pong, {item.data.data(), item.data.size()});
        const auto ec = co_await link->write({bytes.data(), bytes.size()}, std::nullopt);
        (void)ec;  // a broken link shows at the next read or write
        continue;
      }
      case frame::Item::Kind::Pong: {
        WsEvent ev;
        ev.kind = WsEvent::Kind::Pong;
        ev.data = std::move(item.data);
        queue_event(events, std::move(ev));
        continue;
      }
      case frame::Item::Kind::Close:
        break;
    }
    // The peer's close.
    WsEvent ev;
    ev.kind = WsEvent::Kind::Closed;
    ev.close_code = item.close_code;
    ev.close_reason = item.close_reason;
    if (!closing && ev.close_code && !frame::close_code_allowed(*ev.close_code)) {
      ev.close_code = 1002;
      ev.close_reason = "Protocol violation";
    }
    const auto code = ev.close_code;
    const std::string reason = ev.close_reason;
    queue_event(events, std::move(ev));
    if (!closing) {
      // The peer started the closing handshake: repeat its code and reason.
      const auto payload = frame::close_payload(code, reason);
      const auto bytes = frame::encode(frame::Opcode::Close, payload);
      const auto ec = co_await link->write({bytes.data(), bytes.size()}, kCloseWait);
      (void)ec;
      close_sent = true;
    }
    break;
  }

  if (!close_sent && !write_failed) {
    const auto payload = frame::close_payload(std::nullopt, {});
    const auto bytes = frame::encode(frame::Opcode::Close, payload);
    const auto ec = co_await link->write({bytes.data(), bytes.size()}, kCloseWait);
    (void)ec;
  }
  link->close_socket();
  item_rx.close();
  // The command receiver goes with this frame: queued commands are dropped
  // and their flushed senders learn that nothing was written.
}

// The outcome of opening, in a form the strand hand-over can carry.
struct Opened {
  std::optional<WsConnection> connection;
  std::optional<WsError> error;
};

Opened failed(std::string text) {
  Opened out;
  out.error = WsError::connect(std::move(text));
  return out;
}

// Runs on the link's strand.
template <class Stream>
Task<Opened> open(std::shared_ptr<Link<Stream>> link, basenet::Url url) {
  const auto deadline = Clock::now() + kNoDeadline;
  auto connected = co_await basenet::connect_tcp(link->tcp(), url, deadline);
  if (!connected) co_return failed(connected.error().to_string());
  link->tcp().expires_never();
  {
    // Nagle's algorithm stays on for this link.
    boost::system::error_code ignored;
    link->tcp().socket().set_option(asio::ip::tcp::no_delay(false), ignored);
  }
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    auto shaken = co_await basenet::handshake_tls(link->stream, url, deadline);
    if (!shaken) co_return failed(shaken.error().to_string());
    link->tcp().expires_never();
  }
  auto upgraded = co_await upgrade(*link, url);
  if (!upgraded) co_return failed(upgraded.error());

  auto [cmd_tx, cmd_rx] = async::unbounded_channel<OutCmd>();
  auto [ev_tx, ev_rx] = async::unbounded_channel<WsEvent>();
  auto task = run_connection(link, std::move(cmd_rx), std::move(ev_tx));
  auto handle = async::spawn(link->strand, std::move(task));
  (void)handle;  // nobody waits for its end
  Opened out;
  out.connection.emplace(std::move(ev_rx), std::move(cmd_tx));
  co_return out;
}

template <class Stream>
Task<std::expected<WsConnection, WsError>> open_on_strand(std::shared_ptr<Link<Stream>> link,
                                                          basenet::Url url) {
  const Strand strand = link->strand;
  auto op = open(std::move(link), std::move(url));
  Opened r = co_await asio::co_spawn(strand, std::move(op), asio::use_awaitable);
  if (!r.connection) co_return std::unexpected(std::move(*r.error));
  co_return std::move(*r.connection);
}

}  // namespace

std::string WsError::to_string() const {
  if (kind_ == Kind::Closed) return "websocket is closed";
  return "websocket connect failed: " + detail_;
}

std::expected<void, WsError> send_text(const CommandSender& commands, WipedString text) {
  OutCmd cmd = OutText{std::move(text)};
  auto r = commands.send(std::move(cmd));
  if (!r) {
    if (auto* t = std::get_if<OutText>(&r.error().value)) pelm_base::secret::wipe(t->text);
    return std::unexpected(WsError::closed());
  }
  return {};
}

Task<std::expected<void, WsError>> send_flushed(CommandSender commands, WsMessage message) {
  auto [done_tx, done_rx] = async::oneshot<bool>();
  OutCmd cmd = OutFlushed{std::move(message), std::move(done_tx)};
  auto queued = commands.send(std::move(cmd));
  if (!queued) co_return std::unexpected(WsError::closed());
  auto ok = co_await done_rx.recv();
  if (!ok || !*ok) co_return std::unexpected(WsError::closed());
  co_return std::expected<void, WsError>{};
}

WsConnection::WsConnection(EventReceiver events, CommandSender commands)
    : events_(std::make_unique<EventReceiver>(std::move(events))),
      commands_(std::make_unique<CommandSender>(std::move(commands))) {}
WsConnection::WsConnection(WsConnection&&) noexcept = default;
WsConnection& WsConnection::operator=(WsConnection&&) noexcept = default;
WsConnection::~WsConnection() = default;

Task<std::optional<WsEvent>> WsConnection::recv() { return events_->recv(); }

std::expected<void, WsError> WsConnection::send_text(WipedString text) const {
  return net::send_text(*commands_, std::move(text));
}

Task<std::expected<void, WsError>> WsConnection::send_flushed(WsMessage message) const {
  return net::send_flushed(*commands_, std::move(message));
}

Task<std::expected<WsConnection, WsError>> connect(std::string url_text) {
  auto url = basenet::parse_url(url_text);
  if (!url) co_return std::unexpected(WsError::connect(url.error().to_string()));
  if (url->scheme != "ws" && url->scheme != "wss") {
    co_return std::unexpected(WsError::connect("invalid URL: unsupported scheme"));
  }
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  const Strand strand = asio::make_strand(ex);
  if (url->secure()) {
    auto ctx = basenet::make_tls_context();
    if (!ctx) co_return std::unexpected(WsError::connect(ctx.error().to_string()));
    auto& context = **ctx;
    auto link = std::make_shared<Link<TlsStream>>(strand, *ctx, context);
    auto r = co_await open_on_strand(std::move(link), std::move(*url));
    co_return r;
  }
  auto link = std::make_shared<Link<TcpStream>>(strand, nullptr);
  auto r = co_await open_on_strand(std::move(link), std::move(*url));
  co_return r;
}

}  // namespace pelm_agent::net
