#include "pelm-service/src/update/fetch.hpp"

#include <array>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>

#include "pelm-base/src/async/task.hpp"
#include "pelm-base/src/net/detail/stream.hpp"
#include "pelm-base/src/net/url.hpp"

namespace pelm_service::update {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = pelm_base::net;
namespace detail = pelm_base::net::detail;

struct Fetcher::Impl {
  FetchOptions options;
  std::shared_ptr<detail::ssl::context> tls;
};

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kChunk = 64 * 1024;

std::string status_error(unsigned status, std::string_view reason) {
  const char* kind = status < 500 ? "client" : "server";
  std::string text = "HTTP status " + std::string(kind) + " error (" + std::to_string(status);
  if (!reason.empty()) text += " " + std::string(reason);
  return text + ")";
}

std::string idle_error(std::chrono::milliseconds idle) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(idle).count();
  return "the download stalled: no data for " +
         (secs > 0 ? std::to_string(secs) + " seconds" : std::to_string(idle.count()) + " ms");
}

template <class Stream>
Task<std::expected<std::uint64_t, std::string>> exchange(Stream& stream, const net::Url& url,
                                                         const FetchOptions& options,
                                                         const ChunkSink& sink) {
  using Result = std::expected<std::uint64_t, std::string>;
  auto& lowest = beast::get_lowest_layer(stream);
  http::request<http::empty_body> req{http::verb::get, url.target, 11};
  req.set(http::field::host, url.host_header());
  if (!options.user_agent.empty()) req.set(http::field::user_agent, options.user_agent);
  req.set(http::field::connection, "close");

  lowest.expires_after(options.idle_timeout);
  {
    auto [ec, n] = co_await http::async_write(stream, req, kTuple);
    (void)n;
    if (ec) {
      if (detail::is_timeout(ec))
        co_return Result(std::unexpected(idle_error(options.idle_timeout)));
      co_return Result(
          std::unexpected(detail::io_error(ec, "sending the request failed").to_string()));
    }
  }

  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);
  lowest.expires_after(options.idle_timeout);
  {
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kTuple);
    (void)n;
    if (ec) {
      if (detail::is_timeout(ec))
        co_return Result(std::unexpected(idle_error(options.idle_timeout)));
      if (detail::is_end_of_stream(ec) || ec == http::error::end_of_stream) {
        co_return Result(
            std::unexpected(std::string("connection closed before the answer was complete")));
      }
      co_return Result(
          std::unexpected(detail::io_error(ec, "receiving the answer failed").to_string()));
    }
  }
  const unsigned status = parser.get().result_int();
  if (status >= 400 && status <= 599) {
    co_return Result(std::unexpected(status_error(status, parser.get().reason())));
  }

  std::uint64_t total = 0;
  std::array<char, kChunk> chunk{};
  while (!parser.is_done()) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    // One read from the socket at a time, so that the idle limit counts from
    // the last byte received rather than from the start of a whole chunk.
    lowest.expires_after(options.idle_timeout);
    auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, kTuple);
    (void)n;
    if (ec && ec != http::error::need_buffer) {
      if (detail::is_timeout(ec))
        co_return Result(std::unexpected(idle_error(options.idle_timeout)));
      if (detail::is_end_of_stream(ec) || ec == http::error::partial_message) {
        co_return Result(
            std::unexpected(std::string("connection closed before the answer was complete")));
      }
      co_return Result(
          std::unexpected(detail::io_error(ec, "receiving the answer failed").to_string()));
    }
    const std::size_t got = chunk.size() - parser.get().body().size;
    if (got == 0) continue;
    const std::string_view piece(chunk.data(), got);
    auto write = [&sink, piece] { return sink(piece); };
    auto written = co_await pelm_base::async::run_blocking(write);
    if (!written) co_return Result(std::unexpected(std::string("background task failed")));
    if (!*written) co_return Result(std::unexpected(std::move(written->error())));
    total += got;
  }
  co_return Result(total);
}

}  // namespace

std::expected<Fetcher, std::string> Fetcher::create(FetchOptions options) {
  auto tls = detail::make_tls_context();
  if (!tls) return std::unexpected(tls.error().to_string());
  auto impl = std::make_shared<Impl>();
  impl->options = std::move(options);
  impl->tls = std::move(*tls);
  return Fetcher(std::move(impl));
}

const FetchOptions& Fetcher::options() const { return impl_->options; }

Task<std::expected<std::uint64_t, std::string>> Fetcher::get(std::string url_text,
                                                             ChunkSink sink) const {
  using Result = std::expected<std::uint64_t, std::string>;
  const std::shared_ptr<Impl> impl = impl_;
  auto url = net::parse_url(url_text);
  if (!url) co_return Result(std::unexpected(url.error().to_string()));
  if (url->scheme != "http" && url->scheme != "https") {
    co_return Result(std::unexpected(std::string("invalid URL: unsupported scheme")));
  }
  const pelm_base::async::Executor ex = co_await pelm_base::async::current_executor;
  const auto connect_deadline = detail::Clock::now() + impl->options.connect_timeout;
  if (url->secure()) {
    detail::TlsStream stream(ex, *impl->tls);
    auto c = co_await detail::connect_tcp(beast::get_lowest_layer(stream), *url, connect_deadline);
    if (!c) co_return Result(std::unexpected(c.error().to_string()));
    auto h = co_await detail::handshake_tls(stream, *url, connect_deadline);
    if (!h) co_return Result(std::unexpected(h.error().to_string()));
    co_return co_await exchange(stream, *url, impl->options, sink);
  }
  detail::TcpStream stream(ex);
  auto c = co_await detail::connect_tcp(stream, *url, connect_deadline);
  if (!c) co_return Result(std::unexpected(c.error().to_string()));
  co_return co_await exchange(stream, *url, impl->options, sink);
}

}  // namespace pelm_service::update
