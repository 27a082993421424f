// The network report: Ethernet and Wi-Fi adapters from the interface
// address list, with the resolver's name servers.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <map>

#include "pelm-base/src/error/os_error.hpp"
#include "pelm-base/src/text/utf8.hpp"
#include "pelm-rmm/src/reports/support.hpp"
#include "pelm-rmm/src/reports/types.hpp"
#include "pelm-rmm/src/util/uid_hash.hpp"

namespace pelm_rmm::reports::types::network {

namespace {

// Decodes one scalar of valid UTF-8 at `i`, advancing `i`.
char32_t next_scalar(std::string_view s, std::size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  int extra = c < 0x80 ? 0 : c < 0xe0 ? 1 : c < 0xf0 ? 2 : 3;
  char32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1f) : extra == 2 ? (c & 0x0f) : (c & 0x07);
  ++i;
  while (extra-- > 0 && i < s.size()) cp = (cp << 6) | (static_cast<unsigned char>(s[i++]) & 0x3f);
  return cp;
}

// The words of a line, split at runs of Unicode white space.
std::vector<std::string_view> unicode_words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < line.size()) {
    const std::size_t at = i;
    const bool ws = pelm_base::text::is_unicode_whitespace(next_scalar(line, i));
    if (ws && start != std::string_view::npos) {
      out.push_back(line.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!ws && start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.push_back(line.substr(start));
  return out;
}

std::string address_text(const hw::InterfaceAddress& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.family == hw::InterfaceAddress::Family::Inet) {
    ::inet_ntop(AF_INET, a.bytes.data(), buf, sizeof buf);
  } else {
    ::inet_ntop(AF_INET6, a.bytes.data(), buf, sizeof buf);
  }
  return buf;
}

// "a.b.c.d:0" or "[v6]:0" as a socket address; the address in canonical text.
std::optional<std::string> socket_address(std::string_view word) {
  const std::string text = std::string(word) + ":0";
  std::array<std::uint8_t, 16> bytes{};
  if (text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string::npos || text.substr(close) != "]:0") return std::nullopt;
    const std::string inner = text.substr(1, close - 1);
    if (inner.find('%') != std::string::npos) return std::nullopt;
    if (::inet_pton(AF_INET6, inner.c_str(), bytes.data()) != 1) return std::nullopt;
    return address_text({hw::InterfaceAddress::Family::Inet6, bytes});
  }
  const std::string host = text.substr(0, text.size() - 2);
  if (host.find(':') != std::string::npos) return std::nullopt;
  if (::inet_pton(AF_INET, host.c_str(), bytes.data()) != 1) return std::nullopt;
  return address_text({hw::InterfaceAddress::Family::Inet, bytes});
}

struct InterfaceFacts {
  std::optional<std::uint64_t> speed;
  std::optional<std::uint32_t> bytes_in;
  std::optional<std::uint32_t> bytes_out;
  std::string name;
  std::vector<std::string> ips, masks, broadcasts;
  std::optional<std::string> mac;
  bool has_link_data = false;
  std::uint8_t type = 0;
  bool running = false;
  bool loopback = false;
};

bool digits_after(std::string_view name, std::string_view prefix) {
  if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return false;
  for (char c : name.substr(prefix.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> parse_name_servers(std::string_view text) {
  std::vector<std::string> out;
  if (!pelm_base::text::is_valid_utf8(text)) return out;
  while (true) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Leading white space only; the words below ignore the trailing run.
    std::size_t i = 0;
    while (i < line.size()) {
      std::size_t j = i;
      if (!pelm_base::text::is_unicode_whitespace(next_scalar(line, j))) break;
      i = j;
    }
    line.remove_prefix(i);
    if (!line.empty() && line.front() != '#' && line.front() != ';') {
      const auto w = unicode_words(line);
      if (w.size() >= 2 && w[0] == "nameserver") {
        if (auto addr = socket_address(w[1])) out.push_back(std::move(*addr));
      }
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::expected<NetworkReport, ReportError> NetworkReport::collect_blocking() {
  return collect_from(*current_host());
}

std::expected<NetworkReport, ReportError> NetworkReport::collect_from(const Host& host) {
  std::vector<std::string> servers;
  if (auto text = host.resolver_config()) servers = parse_name_servers(*text);
  auto entries = host.interfaces();
  if (!entries) {
    return std::unexpected(ReportError::platform("getifaddrs failed: " +
                                                 pelm_base::error::os_error_text(entries.error())));
  }
  std::map<std::string, InterfaceFacts> facts;
  for (const auto& e : *entries) {
    if (!e.name) continue;
    const std::string name = pelm_base::text::to_utf8_lossy(*e.name);
    InterfaceFacts& f = facts[name];
    f.name = name;
    if ((e.flags & hw::kInterfaceRunning) != 0) f.running = true;
    if ((e.flags & hw::kInterfaceLoopback) != 0) f.loopback = true;
    switch (e.kind) {
      case hw::InterfaceEntry::Kind::Ip: {
        if (!e.address) break;
        const bool v4 = e.address->family == hw::InterfaceAddress::Family::Inet;
        f.ips.push_back(address_text(*e.address));
        if (e.netmask && e.netmask->family == e.address->family) {
          f.masks.push_back(address_text(*e.netmask));
        }
        if (v4 && e.broadcast && e.broadcast->family == hw::InterfaceAddress::Family::Inet) {
          const auto& b = e.broadcast->bytes;
          const bool unspecified = b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;
          if (!unspecified && b[0] != 127) f.broadcasts.push_back(address_text(*e.broadcast));
        }
        break;
      }
      case hw::InterfaceEntry::Kind::Link: {
        if (e.link_address.size() == 6) {
          std::string mac;
          char part[4];
          for (std::size_t i = 0; i < 6; ++i) {
            std::snprintf(part, sizeof part, i == 0 ? "%02X" : ":%02X", e.link_address[i]);
            mac += part;
          }
          f.mac = std::move(mac);
        }
        if (e.link_data) {
          f.has_link_data = true;
          f.type = e.link_data->type;
          f.bytes_in = e.link_data->ibytes;
          f.bytes_out = e.link_data->obytes;
          if (e.link_data->baudrate != 0) f.speed = e.link_data->baudrate;
        }
        break;
      }
      case hw::InterfaceEntry::Kind::NoAddress:
      case hw::InterfaceEntry::Kind::Other:
        break;
    }
  }
  NetworkReport r;
  for (auto& [name, f] : facts) {
    if (f.loopback || !f.has_link_data || (f.type != 6 && f.type != 71)) continue;
    if (!digits_after(name, "en") && !digits_after(name, "eth")) continue;
    NetworkAdapter a;
    a.uid = util::uid_hash("macos-iface:" + name);
    a.name = name;
    a.interface_name = name;
    if (name.rfind("en", 0) == 0) a.adapter_type = "Ethernet or Wi-Fi";
    a.is_active = f.running && !f.ips.empty();
    a.connection_status = a.is_active ? "Active" : "Inactive";
    if (!f.ips.empty()) a.dns_servers = servers;
    if (f.speed) a.speed_mbps = *f.speed / 1000000;
    if (f.bytes_in) a.bytes_in = *f.bytes_in;
    if (f.bytes_out) a.bytes_out = *f.bytes_out;
    a.mac_address = f.mac;
    a.ip_addresses = std::move(f.ips);
    a.subnet_masks = std::move(f.masks);
    a.broadcast_addresses = std::move(f.broadcasts);
    r.adapters.push_back(std::move(a));
  }
  return r;
}

JsonResult NetworkReport::to_json() const {
  json::Array list;
  for (const auto& a : adapters) {
    ObjectWriter w;
    w.put("uid", a.uid)
        .opt("name", a.name)
        .opt("service_name", a.service_name)
        .opt("interface_name", a.interface_name)
        .opt("mac_address", a.mac_address)
        .opt("adapter_type", a.adapter_type)
        .opt("connection_status", a.connection_status)
        .put("is_active", a.is_active)
        .put("is_primary", a.is_primary)
        .list("ip_addresses", a.ip_addresses)
        .list("subnet_masks", a.subnet_masks)
        .list("broadcast_addresses", a.broadcast_addresses)
        .list("dns_servers", a.dns_servers)
        .opt("router_address", a.router_address)
        .opt("domain", a.domain)
        .opt("speed_mbps", a.speed_mbps)
        .opt("bytes_in", a.bytes_in)
        .opt("bytes_out", a.bytes_out);
    list.push_back(std::move(w).done());
  }
  ObjectWriter w;
  w.put("adapters", json::Value(std::move(list)));
  return std::move(w).done();
}

}  // namespace pelm_rmm::reports::types::network
