// URLs of the network clients, and the escaping of values put into them.
//
// Only absolute http, https, ws and wss URLs are accepted. The authority is
// held to a strict grammar (a DNS name, an IPv4 address or a bracketed IPv6
// address, an optional port), so that no two parsers can disagree about
// which host a URL names: user information, percent signs, back slashes and
// white space in the authority are refused. The fragment is dropped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pelm-base/src/expected.hpp"
#include "pelm-base/src/net/error.hpp"

namespace pelm_base::net {

struct Url {
  std::string scheme;  // lower case: "http", "https", "ws" or "wss"
  std::string host;    // lower case; an IPv6 address without its brackets
  bool host_is_ip = false;
  bool host_is_ipv6 = false;
  std::uint16_t port = 0;    // the given port, or the scheme's default
  bool default_port = true;  // no port given (or the scheme's own)
  std::string target;        // path and query, at least "/"

  bool secure() const { return scheme == "https" || scheme == "wss"; }
  // "host" or "host:port" as the Host header names it (IPv6 in brackets).
  std::string host_header() const;
  // scheme://host:port: the key under which connections are reused.
  std::string origin() const;
};

// Errors are of kind InvalidUrl and never repeat the URL:
// "invalid URL: unsupported scheme", "invalid URL: invalid host", ...
std::expected<Url, Error> parse_url(std::string_view text);

// Percent-encodes everything but the unreserved characters (A-Z a-z 0-9 - . _ ~),
// for one path segment.
std::string encode_path_segment(std::string_view text);

// application/x-www-form-urlencoded: letters, digits, "-", "." and "_" stay, space becomes
// "+", every other byte "%XX".
std::string form_encode(std::string_view text);

}  // namespace pelm_base::net
