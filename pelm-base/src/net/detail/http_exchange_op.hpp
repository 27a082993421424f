// Internal: the body of detail::exchange for one kind of stream; included by
// http_plain.cpp and http_tls.cpp only.
#pragma once

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>

#include "pelm-base/src/net/detail/http_exchange.hpp"

namespace pelm_base::net::detail::http_op {

using Parser = http::response_parser<HttpBody, HttpAlloc>;
using Outcome = HttpOutcome;
using Buffer = HttpBuffer;
using Request = HttpWireRequest;

inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
inline constexpr std::size_t kHeaderLimit = 64 * 1024;

inline void fill_response(const Parser::value_type& msg, HttpResponse& out) {
  out.status = msg.result_int();
  for (const auto& f : msg) {
    out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
}

template <class Stream>
Task<Outcome> exchange(Stream& stream, Buffer& buffer, Request& req, const HttpRequest& spec,
                       std::optional<Clock::time_point> deadline) {
  Outcome out;
  auto& lowest = beast::get_lowest_layer(stream);
  if (deadline) {
    lowest.expires_at(*deadline);
  } else {
    lowest.expires_never();
  }
  {
    auto [ec, n] = co_await http::async_write(stream, req, kTuple);
    (void)n;
    if (ec) {
      out.result = std::unexpected(io_error(ec, "sending the request failed"));
      co_return out;
    }
  }
  Parser parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(std::max(spec.max_body, spec.max_error_body));
  {
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kTuple);
    (void)n;
    if (ec && ec != http::error::body_limit) {
      if (ec == http::error::end_of_stream || is_end_of_stream(ec)) {
        out.result = std::unexpected(
            Error(ErrorKind::Io, "connection closed before the answer was complete"));
      } else if (is_timeout(ec)) {
        out.result = std::unexpected(io_error(ec, ""));
      } else if (ec.category() == http::make_error_code(http::error::bad_target).category() ||
                 ec == http::error::header_limit) {
        out.result = std::unexpected(io_error(ec, "invalid HTTP answer", ErrorKind::Protocol));
      } else {
        out.result = std::unexpected(io_error(ec, "receiving the answer failed"));
      }
      co_return out;
    }
  }
  const auto& msg = parser.get();
  const unsigned status = msg.result_int();
  const bool success = status >= 200 && status <= 299;
  const std::size_t limit = success ? spec.max_body : spec.max_error_body;
  HttpResponse response;
  if (success && spec.skip_success_body) {
    fill_response(msg, response);
    // Only a connection whose answer has no body left is fit for reuse.
    out.reusable = parser.is_done() && msg.keep_alive();
    out.result = std::move(response);
    co_return out;
  }
  if (const auto len = parser.content_length(); len && *len > limit) {
    out.result = std::unexpected(Error(ErrorKind::TooLarge, "response body is too large"));
    co_return out;
  }
  parser.body_limit(limit);
  if (!parser.is_done()) {
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
    (void)n;
    if (ec) {
      if (ec == http::error::body_limit) {
        out.result = std::unexpected(Error(ErrorKind::TooLarge, "response body is too large"));
      } else if (is_end_of_stream(ec) || ec == http::error::partial_message) {
        out.result = std::unexpected(
            Error(ErrorKind::Io, "connection closed before the answer was complete"));
      } else {
        out.result = std::unexpected(io_error(ec, "receiving the answer failed"));
      }
      co_return out;
    }
  }
  auto& done = parser.get();
  fill_response(done, response);
  response.body = std::move(done.body());
  response.body_read = true;
  out.reusable = done.keep_alive() && !parser.need_eof();
  out.result = std::move(response);
  co_return out;
}

}  // namespace pelm_base::net::detail::http_op
