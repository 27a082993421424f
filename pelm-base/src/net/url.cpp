#include "pelm-base/src/net/url.hpp"

#include <arpa/inet.h>

#include <cctype>

namespace pelm_base::net {

namespace {

Error invalid(std::string_view why) {
  return Error(ErrorKind::InvalidUrl, "invalid URL: " + std::string(why));
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_unreserved(unsigned char c) {
  return std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~';
}

std::uint16_t default_port_of(std::string_view scheme) {
  return (scheme == "https" || scheme == "wss") ? 443 : 80;
}

// A DNS name of letters, digits, "-", "_" and ".", or a dotted IPv4 address.
// A name whose last label is all digits must be a valid IPv4 address, so that
// forms like "127.1" or "0x7f.1", which resolvers read as addresses, never
// pass as names.
std::expected<bool, Error> check_name_host(std::string_view host) {
  if (host.empty()) return std::unexpected(invalid("empty host"));
  if (host.size() > 253) return std::unexpected(invalid("invalid host"));
  for (char c : host) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) == 0 && c != '-' && c != '.' && c != '_') {
      return std::unexpected(invalid("invalid host"));
    }
  }
  in_addr v4{};
  const std::string copy(host);
  if (inet_pton(AF_INET, copy.c_str(), &v4) == 1) return true;
  std::string_view last = host;
  if (last.back() == '.') last.remove_suffix(1);
  if (auto dot = last.rfind('.'); dot != std::string_view::npos) last = last.substr(dot + 1);
  bool numeric = !last.empty();
  for (char c : last) {
    if (!is_digit(c)) numeric = false;
  }
  if (numeric || (last.size() > 1 && last[0] == '0' && lower(last[1]) == 'x')) {
    return std::unexpected(invalid("invalid host"));
  }
  return false;
}

}  // namespace

std::string Url::host_header() const {
  std::string out = host_is_ipv6 ? "[" + host + "]" : host;
  if (!default_port) out += ":" + std::to_string(port);
  return out;
}

std::string Url::origin() const {
  return scheme + "://" + (host_is_ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::expected<Url, Error> parse_url(std::string_view text) {
  Url url;
  const auto colon = text.find("://");
  if (colon == std::string_view::npos) return std::unexpected(invalid("no scheme"));
  for (char c : text.substr(0, colon)) url.scheme.push_back(lower(c));
  if (url.scheme != "http" && url.scheme != "https" && url.scheme != "ws" && url.scheme != "wss") {
    return std::unexpected(invalid("unsupported scheme"));
  }
  std::string_view rest = text.substr(colon + 3);
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);

  std::string_view host;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(invalid("invalid host"));
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected(invalid("invalid host"));
      port = after.substr(1);
      if (port.empty()) return std::unexpected(invalid("invalid port"));
    }
    in6_addr v6{};
    const std::string copy(host);
    if (host.empty() || inet_pton(AF_INET6, copy.c_str(), &v6) != 1) {
      return std::unexpected(invalid("invalid host"));
    }
    url.host_is_ip = true;
    url.host_is_ipv6 = true;
  } else {
    const auto c = authority.rfind(':');
    host = authority.substr(0, c);
    if (c != std::string_view::npos) {
      port = authority.substr(c + 1);
      if (port.empty()) return std::unexpected(invalid("invalid port"));
    }
    auto ip = check_name_host(host);
    if (!ip) return std::unexpected(ip.error());
    url.host_is_ip = *ip;
  }
  for (char c : host) url.host.push_back(lower(c));

  url.port = default_port_of(url.scheme);
  if (!port.empty()) {
    if (port.size() > 5) return std::unexpected(invalid("invalid port"));
    unsigned value = 0;
    for (char c : port) {
      if (!is_digit(c)) return std::unexpected(invalid("invalid port"));
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return std::unexpected(invalid("invalid port"));
    url.port = static_cast<std::uint16_t>(value);
    url.default_port = url.port == default_port_of(url.scheme);
  }

  if (const auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  for (char c : tail) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return std::unexpected(invalid("invalid character in path"));
  }
  if (tail.empty() || tail.front() == '?') url.target = "/";
  url.target.append(tail);
  return url;
}

std::string encode_path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (is_unreserved(u)) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xF]);
    }
  }
  return out;
}

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (is_unreserved(u) && c != '~') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xF]);
    }
  }
  return out;
}

}  // namespace pelm_base::net
