// The WebSocket connection over TCP (ws).
#include "pelm-base/src/net/detail/ws_stream.hpp"

namespace pelm_base::net::detail {

Task<std::expected<std::shared_ptr<WsConnection::Impl>, Error>> open_plain_ws(
    WsConnection::Impl::Strand strand, WsOptions options, const Url& url,
    std::chrono::steady_clock::time_point deadline, async::Sender<WsMessage> tx) {
  auto impl = std::make_shared<ws::WsImpl<TcpStream>>(strand, std::move(options), nullptr);
  co_return co_await ws::open(std::move(impl), url, deadline, std::move(tx));
}

}  // namespace pelm_base::net::detail
