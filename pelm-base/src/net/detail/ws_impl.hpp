// Internal: the WebSocket connection's shared state and the two ways to open
// one (over TCP and over TLS), each compiled in a translation unit of its own
// so that Beast's WebSocket stream is instantiated once per file.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

#include "pelm-base/src/async/channel.hpp"
#include "pelm-base/src/async/semaphore.hpp"
#include "pelm-base/src/net/url.hpp"
#include "pelm-base/src/net/websocket.hpp"

namespace pelm_base::net {

enum class WsWriteKind { Text, Binary, Ping };

struct WsConnection::Impl {
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;
  explicit Impl(Strand s, WsOptions o) : strand(std::move(s)), options(std::move(o)) {}
  virtual ~Impl() = default;

  virtual Task<std::expected<void, Error>> write(WsWriteKind kind, secret::WipedString data) = 0;
  // A close frame with `code` and `reason` (no code: an empty frame).
  virtual Task<void> close(std::optional<std::uint16_t> code, std::string reason) = 0;
  // Closes the socket; runs on the strand.
  virtual void drop() = 0;

  Strand strand;
  WsOptions options;
  async::AsyncMutex write_mu;
  std::atomic<std::uint64_t> pings{0};
  std::atomic<std::uint64_t> pongs{0};
};

namespace detail {

// Connects (TCP, then TLS for open_tls_ws), upgrades before `deadline` and
// starts the reader, which puts what it reads on `tx`.
Task<std::expected<std::shared_ptr<WsConnection::Impl>, Error>> open_plain_ws(
    WsConnection::Impl::Strand strand, WsOptions options, const Url& url,
    std::chrono::steady_clock::time_point deadline, async::Sender<WsMessage> tx);
Task<std::expected<std::shared_ptr<WsConnection::Impl>, Error>> open_tls_ws(
    WsConnection::Impl::Strand strand, WsOptions options, const Url& url,
    std::chrono::steady_clock::time_point deadline, async::Sender<WsMessage> tx);

}  // namespace detail

}  // namespace pelm_base::net
