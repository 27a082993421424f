// Internal: one request and its answer on an open connection, over TCP or
// over TLS. Each kind is compiled in a translation unit of its own
// (http_plain.cpp, http_tls.cpp), so that Beast's HTTP reads and writes are
// instantiated once per file; the client (http.cpp) sees only these types.
#pragma once

#include <optional>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "pelm-base/src/net/detail/stream.hpp"

namespace pelm_base::net::detail {

namespace http = boost::beast::http;
using HttpAlloc = secret::ZeroingAllocator<char>;
using HttpFields = http::basic_fields<HttpAlloc>;
using HttpBody = http::basic_string_body<char, std::char_traits<char>, HttpAlloc>;
using HttpWireRequest = http::request<HttpBody, HttpFields>;
using HttpBuffer = beast::basic_flat_buffer<HttpAlloc>;

struct HttpOutcome {
  std::expected<HttpResponse, Error> result;
  bool reusable = false;
};

// Sends `req` and reads the answer within `spec`'s caps, before `deadline`
// when there is one.
Task<HttpOutcome> exchange(TcpStream& stream, HttpBuffer& buffer, HttpWireRequest& req,
                           const HttpRequest& spec, std::optional<Clock::time_point> deadline);
Task<HttpOutcome> exchange(TlsStream& stream, HttpBuffer& buffer, HttpWireRequest& req,
                           const HttpRequest& spec, std::optional<Clock::time_point> deadline);

}  // namespace pelm_base::net::detail
