// The network report: the resolver file, the interface walk and the
// adapter selection.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "pelm-rmm/src/reports/types.hpp"
#include "pelm-rmm/tests/reports_fixture.hpp"

namespace {

namespace reports = pelm_rmm::reports;
using reports_test::FakeRoot;
using reports_test::TestHost;
using reports_test::text_of;
using reports_test::uid;
namespace hw = linux_host::hardware;

hw::InterfaceAddress v4(const char* text) {
  hw::InterfaceAddress a{.family = hw::InterfaceAddress::Family::Inet};
  ::inet_pton(AF_INET, text, a.bytes.data());
  return a;
}
hw::InterfaceAddress v6(const char* text) {
  hw::InterfaceAddress a{.family = hw::InterfaceAddress::Family::Inet6};
  ::inet_pton(AF_INET6, text, a.bytes.data());
  return a;
}
hw::InterfaceEntry ip(const char* name, std::uint32_t flags, hw::InterfaceAddress addr,
                      std::optional<hw::InterfaceAddress> mask = std::nullopt,
                      std::optional<hw::InterfaceAddress> broadcast = std::nullopt) {
  return {.name = std::string(name),
          .flags = flags,
          .kind = hw::InterfaceEntry::Kind::Ip,
          .address = addr,
          .netmask = mask,
          .broadcast = broadcast};
}
hw::InterfaceEntry link(const char* name, std::uint32_t flags, std::uint8_t type,
                        std::uint64_t baud = 0, std::uint32_t in = 0, std::uint32_t out = 0) {
  return {.name = std::string(name),
          .flags = flags,
          .kind = hw::InterfaceEntry::Kind::Link,
          .link_address = {0x3c, 0x22, 0xfb, 0x01, 0x0a, 0x9e},
          .link_data = hw::LinkData{.type = type, .ibytes = in, .obytes = out, .baudrate = baud}};
}

constexpr std::uint32_t kUp = hw::kInterfaceRunning;

TEST(NetworkReport, ResolverLines) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"nameserver 8.8.8.8\n", {"8.8.8.8"}},
      {"  nameserver 1.1.1.1 # home\r\n", {"1.1.1.1"}},
      {"nameserver [2001:db8:0:0::1]\n", {"2001:db8::1"}},
      {"\xe2\x80\x83nameserver\xc2\xa0"
       "9.9.9.9",
       {"9.9.9.9"}},  // Unicode blanks
      {"nameserver 2001:db8::1\nnameserver fe80::1%en0\nNAMESERVER 1.1.1.1\nnameserver\n"
       "# nameserver 1.1.1.1\n ;nameserver 1.1.1.1\nnameserver [fe80::1%en0]\n"
       "nameserver 01.1.1.1\nnameserver 1.1.1\nsearch lan\n",
       {}},
      {"nameserver 1.1.1.1\nnameserver 1.1.1.1\n", {"1.1.1.1", "1.1.1.1"}},
      {"nameserver 1.1.1.1\n\xff\n", {}},  // not UTF-8: the whole file is unreadable
  };
  for (const auto& [text, servers] : cases) {
    EXPECT_EQ(reports::types::network::parse_name_servers(text), servers) << text;
  }
}

TEST(NetworkReport, AdaptersFromTheInterfaceWalk) {
  FakeRoot root;
  root.write("etc/resolv.conf", "nameserver 192.0.2.53\nnameserver [2001:db8::53]\n");
  TestHost host(root.path());
  host.interface_entries = {
      link("lo0", kUp | hw::kInterfaceLoopback, 6),
      ip("lo0", kUp | hw::kInterfaceLoopback, v4("127.0.0.1"), v4("255.0.0.0")),
      link("en0", kUp, 71, 54000000, 4000000000u, 12345),
      ip("en0", kUp, v4("192.0.2.10"), v4("255.255.255.0"), v4("192.0.2.255")),
      ip("en0", kUp, v6("2001:db8::10"), v6("ffff:ffff:ffff:ffff::")),
      link("en5", 0, 6),
      link("en1", 0, 6, 1000000000),
      ip("en1", 0, v4("198.51.100.7"), std::nullopt, v4("0.0.0.0")),
      link("eth2", kUp, 6, 999999),
      ip("eth2", kUp, v4("203.0.113.9"), v4("255.255.255.255"), v4("127.0.0.1")),
      link("en10", kUp, 6),
      ip("awdl0", kUp, v6("fe80::1")),
      link("awdl0", kUp, 6),
      link("utun3", kUp, 6),
      link("bridge0", kUp, 6),
      link("en0b", kUp, 6),
      link("eth", kUp, 6),
      link("en7", kUp, 24),
      {.name = std::string("en8"), .flags = kUp, .kind = hw::InterfaceEntry::Kind::Link},
      {.name = std::nullopt, .flags = kUp, .kind = hw::InterfaceEntry::Kind::Link},
  };
  auto r = reports::NetworkReport::collect_from(host);
  ASSERT_TRUE(r) << r.error().to_string();
  const std::string mac = R"("mac_address":"3C:22:FB:01:0A:9E",)";
  const std::string dns = R"("dns_servers":["192.0.2.53","2001:db8::53"],)";
  EXPECT_EQ(
      text_of(*r),
      R"({"adapters":[)"
      R"({"adapter_type":"Ethernet or Wi-Fi","broadcast_addresses":["192.0.2.255"],"bytes_in":4000000000,)"
      R"("bytes_out":12345,"connection_status":"Active",)" +
          dns +
          R"("interface_name":"en0","ip_addresses":["192.0.2.10","2001:db8::10"],)"
          R"("is_active":true,"is_primary":false,)" +
          mac +
          R"("name":"en0","speed_mbps":54,"subnet_masks":["255.255.255.0","ffff:ffff:ffff:ffff::"],)"
          R"("uid":")" +
          uid("macos-iface:en0") +
          R"("},{"adapter_type":"Ethernet or Wi-Fi","bytes_in":0,"bytes_out":0,)"
          R"("connection_status":"Inactive",)" +
          dns +
          R"("interface_name":"en1","ip_addresses":["198.51.100.7"],"is_active":false,)"
          R"("is_primary":false,)" +
          mac + R"("name":"en1","speed_mbps":1000,"uid":")" + uid("macos-iface:en1") +
          R"("},{"adapter_type":"Ethernet or Wi-Fi","bytes_in":0,"bytes_out":0,)"
          R"("connection_status":"Inactive","interface_name":"en10","is_active":false,)"
          R"("is_primary":false,)" +
          mac + R"("name":"en10","uid":")" + uid("macos-iface:en10") +
          R"("},{"adapter_type":"Ethernet or Wi-Fi","bytes_in":0,"bytes_out":0,)"
          R"("connection_status":"Inactive","interface_name":"en5","is_active":false,)"
          R"("is_primary":false,)" +
          mac + R"("name":"en5","uid":")" + uid("macos-iface:en5") +
          R"("},{"bytes_in":0,"bytes_out":0,"connection_status":"Active",)" + dns +
          R"("interface_name":"eth2","ip_addresses":["203.0.113.9"],"is_active":true,)"
          R"("is_primary":false,)" +
          mac + R"("name":"eth2","speed_mbps":0,"subnet_masks":["255.255.255.255"],"uid":")" +
          uid("macos-iface:eth2") + R"("}]})");
}

TEST(NetworkReport, FailsWhenTheInterfaceListFails) {
  FakeRoot root;
  TestHost host(root.path());
  host.interfaces_errno = ENOMEM;
  auto r = reports::NetworkReport::collect_from(host);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "platform API failed: getifaddrs failed: Cannot allocate memory (os error 12)");
  host.interfaces_errno.reset();
  host.interface_entries.clear();
  r = reports::NetworkReport::collect_from(host);
  ASSERT_TRUE(r);
  EXPECT_EQ(text_of(*r), R"({"adapters":[]})");
}

}  // namespace
