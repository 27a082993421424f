// The byte streams under the network clients: TCP and TLS from Beast and
// Asio, the client TLS context, and the connect and handshake steps. The HTTP
// and WebSocket clients stand on them, and so does a client with a framing of
// its own (the agent's channel WebSocket). TLS as tls.hpp says.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>

#include "pelm-base/src/expected.hpp"
#include "pelm-base/src/net/error.hpp"
#include "pelm-base/src/net/http.hpp"
#include "pelm-base/src/net/url.hpp"

namespace pelm_base::net {

using Clock = std::chrono::steady_clock;
using TcpStream = boost::beast::tcp_stream;
// Asio's TLS stream itself, not Beast's ssl_stream: that one copies what is
// written into a buffer of its own that is never wiped, and requests carry
// bearer tokens.
using TlsStream = boost::asio::ssl::stream<boost::beast::tcp_stream>;

// A client context: system trust, peer verification, TLS 1.2 or later, and
// in test builds the extra CA files.
std::expected<std::shared_ptr<boost::asio::ssl::context>, Error> make_tls_context();

// Resolves the URL's host and connects, all before `deadline`.
Task<std::expected<void, Error>> connect_tcp(TcpStream& stream, const Url& url,
                                             Clock::time_point deadline);
// Sets SNI and the host-name (or IP address) check, then runs the handshake
// before `deadline`.
Task<std::expected<void, Error>> handshake_tls(TlsStream& stream, const Url& url,
                                               Clock::time_point deadline);

// An error of an I/O step, in a text without URL or host: "<what>: <reason>",
// or kind Timeout "operation timed out" for an expired stream.
Error io_error(const boost::system::error_code& ec, std::string_view what,
               ErrorKind kind = ErrorKind::Io);

bool is_timeout(const boost::system::error_code& ec);
// The peer closed the connection (TCP end of stream or a TLS stream cut short).
bool is_end_of_stream(const boost::system::error_code& ec);

}  // namespace pelm_base::net
