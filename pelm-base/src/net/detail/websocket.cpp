#include "pelm-base/src/net/websocket.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "pelm-base/src/net/detail/ws_impl.hpp"

namespace pelm_base::net {

namespace asio = boost::asio;

std::string WsClose::to_string() const {
  if (!code) return reason.empty() ? "no close code" : "no close code, reason \"" + reason + "\"";
  return "code " + std::to_string(*code) + ", reason \"" + reason + "\"";
}

WsConnection::WsConnection(std::shared_ptr<Impl> impl, async::Receiver<WsMessage> rx)
    : impl_(std::move(impl)),
      incoming_(std::make_unique<async::Receiver<WsMessage>>(std::move(rx))) {}

WsConnection::WsConnection(WsConnection&&) noexcept = default;

WsConnection& WsConnection::operator=(WsConnection&& other) noexcept {
  if (this != &other) {
    WsConnection old(std::move(*this));
    impl_ = std::move(other.impl_);
    incoming_ = std::move(other.incoming_);
  }
  return *this;
}

WsConnection::~WsConnection() {
  incoming_.reset();
  if (impl_) {
    auto impl = std::move(impl_);
    asio::post(impl->strand, [impl] { impl->drop(); });
  }
}

Task<std::expected<WsConnection, Error>> WsConnection::connect(std::string url_text,
                                                               WsOptions options) {
  auto url = parse_url(url_text);
  if (!url) co_return std::unexpected(url.error());
  if (url->scheme != "ws" && url->scheme != "wss") {
    co_return std::unexpected(Error(ErrorKind::InvalidUrl, "invalid URL: unsupported scheme"));
  }
  if (!header_value_valid(options.user_agent)) {
    co_return std::unexpected(Error(ErrorKind::InvalidHeader, "failed to parse header value"));
  }
  for (const auto& h : options.headers) {
    if (h.name.empty() || !header_value_valid(h.value)) {
      co_return std::unexpected(Error(ErrorKind::InvalidHeader, "failed to parse header value"));
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + options.connect_timeout;
  const auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  const std::size_t capacity = options.incoming_capacity == 0 ? 1 : options.incoming_capacity;
  auto [tx, rx] = async::channel<WsMessage>(capacity);
  std::expected<std::shared_ptr<Impl>, Error> impl;
  if (url->secure()) {
    impl = co_await detail::open_tls_ws(strand, std::move(options), *url, deadline, std::move(tx));
  } else {
    impl =
        co_await detail::open_plain_ws(strand, std::move(options), *url, deadline, std::move(tx));
  }
  if (!impl) co_return std::unexpected(impl.error());
  co_return WsConnection(std::move(*impl), std::move(rx));
}

Task<std::expected<void, Error>> WsConnection::send_text(std::string_view text) {
  auto impl = impl_;
  secret::WipedString data(text);
  auto guard = co_await impl->write_mu.lock();
  auto r = co_await impl->write(WsWriteKind::Text, std::move(data));
  co_return r;
}

Task<std::expected<void, Error>> WsConnection::send_binary(std::span<const std::uint8_t> data) {
  auto impl = impl_;
  secret::WipedString bytes(reinterpret_cast<const char*>(data.data()), data.size());
  auto guard = co_await impl->write_mu.lock();
  auto r = co_await impl->write(WsWriteKind::Binary, std::move(bytes));
  co_return r;
}

Task<std::expected<void, Error>> WsConnection::ping(std::string_view payload) {
  auto impl = impl_;
  secret::WipedString data(payload);
  auto guard = co_await impl->write_mu.lock();
  auto r = co_await impl->write(WsWriteKind::Ping, std::move(data));
  co_return r;
}

Task<void> WsConnection::close(std::optional<std::uint16_t> code, std::string_view reason) {
  auto impl = impl_;
  auto guard = co_await impl->write_mu.lock();
  co_await impl->close(code, std::string(reason));
}

std::uint64_t WsConnection::pings_received() const {
  return impl_->pings.load(std::memory_order_relaxed);
}
std::uint64_t WsConnection::pongs_received() const {
  return impl_->pongs.load(std::memory_order_relaxed);
}

}  // namespace pelm_base::net
