// The WebSocket connection over TLS (wss).
#include <boost/beast/websocket/ssl.hpp>

#include "pelm-base/src/net/detail/ws_stream.hpp"

namespace pelm_base::net::detail {

Task<std::expected<std::shared_ptr<WsConnection::Impl>, Error>> open_tls_ws(
    WsConnection::Impl::Strand strand, WsOptions options, const Url& url,
    std::chrono::steady_clock::time_point deadline, async::Sender<WsMessage> tx) {
  auto tls = make_tls_context();
  if (!tls) co_return std::unexpected(tls.error());
  auto& ctx = **tls;
  auto impl = std::make_shared<ws::WsImpl<TlsStream>>(strand, std::move(options), *tls, ctx);
  co_return co_await ws::open(std::move(impl), url, deadline, std::move(tx));
}

}  // namespace pelm_base::net::detail
