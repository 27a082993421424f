// Internal: the short names that the clients' own translation units use for
// the byte streams of net/stream.hpp.
#pragma once

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>

#include "pelm-base/src/net/stream.hpp"

namespace pelm_base::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using net::Clock;
using net::connect_tcp;
using net::handshake_tls;
using net::io_error;
using net::is_end_of_stream;
using net::is_timeout;
using net::make_tls_context;
using net::TcpStream;
using net::TlsStream;

}  // namespace pelm_base::net::detail
